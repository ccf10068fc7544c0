"""The VGA stand-in's own layout table: every field inside the 1440-byte state, no two
fields sharing a byte, and names resolving to the right element."""

import struct
import unittest

import qel_vga

STATE_SIZE = 1440


class LayoutTest(unittest.TestCase):
    def test_fields_lie_inside_the_state_without_overlap(self):
        owner = {}
        for name, (offset, letter, count) in qel_vga.LAYOUT.items():
            size = struct.calcsize("<" + letter) * count
            self.assertLessEqual(offset + size, STATE_SIZE, name)
            for byte in range(offset, offset + size):
                self.assertNotIn(byte, owner, "%s overlaps %s" % (name, owner.get(byte)))
                owner[byte] = name

    def test_names_resolve_to_elements(self):
        cases = [
            ("attr[16]", (39, "<B")), ("crtc[24]", (85, "<B")), ("dac[767]", (856, "<B")),
            ("dirtyBox[3]", (1304, "<i")), ("startAddress", (864, "<H")),
            ("attr[21]", None), ("dac[-1]", None), ("nothing", None), ("gfx[x]", None),
        ]
        for name, want in cases:
            self.assertEqual(qel_vga.field_place(name), want, name)


if __name__ == "__main__":
    unittest.main()
