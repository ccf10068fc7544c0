"""The SVGA stand-in's own layout table: every field inside the 3560-byte state, no two
fields sharing a byte, and names resolving to the right element."""

import struct
import unittest

import qel_svga


class LayoutTest(unittest.TestCase):
    def test_fields_lie_inside_the_state_without_overlap(self):
        owner = {}
        for name, (offset, letter, count) in qel_svga.LAYOUT.items():
            size = struct.calcsize("<" + letter) * count
            self.assertLessEqual(offset + size, qel_svga.STATE_SIZE, name)
            for byte in range(offset, offset + size):
                self.assertNotIn(byte, owner, "%s overlaps %s" % (name, owner.get(byte)))
                owner[byte] = name

    def test_names_resolve_to_elements_and_members(self):
        cases = [
            ("reg[0]", (36, "<I")), ("reg[27]", (144, "<I")), ("changeMap[128]", (2228, "<I")),
            ("pendingUpdates[4].y2", (2396 + 48 + 6, "<h")), ("originY", (2266, "<h")),
            ("reg[28]", None), ("reg[-1]", None), ("nothing", None), ("lock.x1", None),
            ("pendingUpdates[0]", None), ("pendingUpdates[0].w", None), ("reg[x]", None),
        ]
        for name, want in cases:
            self.assertEqual(qel_svga.field_place(name), want, name)

    def test_values_wrap_to_the_field_width(self):
        self.assertEqual(qel_svga._clamp("<h", 0x18000), -32768)
        self.assertEqual(qel_svga._clamp("<B", -1), 255)
        self.assertEqual(qel_svga._clamp("<i", 0xffffffff), -1)


class RingTest(unittest.TestCase):
    def test_words_wrap_from_max_to_min_and_one_word_stays_free(self):
        # A ring of 8 words from 16 to 48, next command 3 words before max.
        self.assertEqual(qel_svga.ring_place((16, 48, 36, 36), 5),
                         ([36, 40, 44, 16, 20], 24))
        self.assertEqual(qel_svga.ring_place((16, 48, 36, 36), 7)[1], 32)
        self.assertIsNone(qel_svga.ring_place((16, 48, 36, 36), 8))
        # Words still queued (stop behind next) take their room.
        self.assertIsNone(qel_svga.ring_place((16, 48, 24, 16), 6))
        self.assertEqual(qel_svga.ring_place((16, 48, 24, 16), 5)[1], 44)


if __name__ == "__main__":
    unittest.main()
