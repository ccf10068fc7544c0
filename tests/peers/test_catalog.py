"""Checks of the peers' catalog against what the protocol says of the whole."""

import unittest

import catalog


def items(fmt):
    return [fmt[i:i + 2] for i in range(0, len(fmt), 2)]


class CatalogTable(unittest.TestCase):
    def test_counts(self):
        self.assertEqual(len(catalog.CATALOG), 334)
        uses = [m.uses for m in catalog.CATALOG.values()]
        self.assertEqual(sum(1 for u in uses if u & catalog.CONSOLE_HANDLES), 86)
        self.assertEqual(sum(1 for u in uses if u & catalog.DISPLAY_HANDLES), 114)
        self.assertEqual(sum(1 for u in uses if u & catalog.NAME_ONLY), 52)
        self.assertEqual(len(catalog.BY_NAME), 334)  # names are unique

    def test_ids_below_1024(self):
        self.assertTrue(all(0 < i < 1024 for i in catalog.CATALOG))

    def test_formats_are_well_formed(self):
        for m in catalog.CATALOG.values():
            its = items(m.format)
            self.assertEqual(len(m.format) % 2, 0, m.name)
            seen_output = False
            for k, item in enumerate(its):
                direction, kind = item
                self.assertIn(direction, '><*&', m.name)
                self.assertIn(kind, 'adflsbv', m.name)
                if direction in '<&':
                    seen_output = True
                else:
                    self.assertFalse(seen_output, '%s: input after output' % m.name)
                if direction == '*':
                    self.assertEqual(its[k + 1], '>d', m.name)
                if direction == '&':
                    self.assertEqual(its[k + 1], '<d', m.name)

    def test_sender_sets(self):
        self.assertEqual(catalog.SENDER_SETS['L'], 0x2b0000)
        self.assertEqual(catalog.SENDER_SETS['U'], 0x460000)
        self.assertEqual(catalog.SENDER_SETS['M'], 0x180000)
        # The remote console may send what it really sends; log switching and changing
        # directory stay local.
        for name in ('MKS_RequestFullScreen', 'MKSKB_SendControlAltDelete'):
            self.assertTrue(catalog.BY_NAME[name].senders & catalog.ROLE_REMOTE_UI, name)
        for ident in (284, 660, 661, 662):
            self.assertEqual(catalog.CATALOG[ident].senders, 0x2b0000)

    def test_named_destination_rows(self):
        for m in catalog.CATALOG.values():
            if m.dest_type == 0:
                self.assertTrue(m.must_name_peer, m.name)

    def test_priorities(self):
        self.assertEqual(catalog.thread_priority('UI'), 2)
        self.assertEqual(catalog.thread_priority('ui'), -1)
        self.assertEqual(catalog.thread_priority('QEL'), 4)


if __name__ == '__main__':
    unittest.main()
