"""The stand-in viewer's decoders against the streams the rectangle codecs define: the
viewer is the oracle of the server tests, so its reading of the streams is checked on
its own."""

import struct
import unittest

import mks_viewer

A, B = b"\x11", b"\x22"


class RunLength(unittest.TestCase):
    def test_packets(self):
        cases = [
            (b"\x00" + A, A),
            (b"\x01" + A + A, A * 2),
            (b"\x82" + A, A * 3),
            (b"\x00" + A + b"\x82" + B, A + B * 3),
            (b"\xff" + A + b"\x01" + A + A, A * 130),
        ]
        for stream, pixels in cases:
            self.assertEqual(mks_viewer.decode_rle(stream, len(pixels), 1, 1), pixels)

    def test_a_run_goes_on_across_the_row_end(self):
        self.assertEqual(mks_viewer.decode_rle(b"\x83" + A, 2, 2, 1), A * 4)

    def test_short_and_overlong_streams_are_errors(self):
        with self.assertRaises(ValueError):
            mks_viewer.decode_rle(b"\x02" + A, 3, 1, 1)
        with self.assertRaises(ValueError):
            mks_viewer.decode_rle(b"\x83" + A, 3, 1, 1)


class Hextile(unittest.TestCase):
    def test_one_colour_tile(self):
        self.assertEqual(mks_viewer.decode_hextile(b"\x02" + A, 16, 16, 1), A * 256)

    def test_two_colour_tile_with_one_subrectangle(self):
        out = mks_viewer.decode_hextile(b"\x0e" + A + B + b"\x01\x35\x35", 16, 16, 1)
        want = bytearray(A * 256)
        want[5 * 16 + 3] = B[0]
        self.assertEqual(out, bytes(want))

    def test_tiles_of_a_20_by_20_rectangle_in_order(self):
        # Four one-colour tiles 16x16, 4x16, 16x4, 4x4 at 2 bytes a pixel.
        colours = [b"\x01\x00", b"\x02\x00", b"\x03\x00", b"\x04\x00"]
        stream = b"".join(b"\x02" + c for c in colours)
        out = mks_viewer.decode_hextile(stream, 20, 20, 2)
        px = lambda x, y: out[(y * 20 + x) * 2:(y * 20 + x) * 2 + 2]
        self.assertEqual([px(0, 0), px(19, 0), px(0, 19), px(19, 19)], colours)

    def test_raw_and_many_coloured_tiles(self):
        raw = bytes(range(4))
        self.assertEqual(mks_viewer.decode_hextile(b"\x01" + raw, 2, 2, 1), raw)
        # Background A, two subrectangles with their own pixels.
        stream = b"\x1a" + A + b"\x02" + B + b"\x00\x00" + b"\x33" + b"\x11\x11"
        self.assertEqual(mks_viewer.decode_hextile(stream, 2, 2, 1), B + A + A + b"\x33")

    def test_a_stream_that_ends_early_is_an_error(self):
        with self.assertRaises(ValueError):
            mks_viewer.decode_hextile(b"\x0e" + A + B + b"\x02\x00\x00", 16, 16, 1)


class Payloads(unittest.TestCase):
    def test_arrays_travel_count_first(self):
        payload = mks_viewer.encode("dA", [5, [0x6C6C6568, 0x6F]])
        self.assertEqual(payload[:8], struct.pack("<ii", 5, 2))
        self.assertEqual(mks_viewer.decode("dA", payload), [5, b"hello\0\0\0"])

    def test_payloads_that_do_not_fit_are_errors(self):
        for fields, payload in [("dd", b"\0" * 4), ("d", b"\0" * 8), ("A", struct.pack("<i", 3))]:
            with self.assertRaises(ValueError):
                mks_viewer.decode(fields, payload)


if __name__ == "__main__":
    unittest.main()
