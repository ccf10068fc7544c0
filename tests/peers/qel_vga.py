"""A QEL process stand-in for the VGA front-end tests: on top of qel_mem.py (the backing
file, region offsets, shared-area blocks) it owns the shared VGA state in its block of the
shared area and the video memory in the region "VGA", answers the configuration getters
from --config, sends the VGA messages when the test asks, and writes a text screen as the
adapter's emulation would leave it.

Run as:  python3 qel_vga.py --fd N --dir DIR [--config KEY=VALUE ...] [qel_mem options]
Defaults: a backing file of 0x60000 bytes; regions SharedArea=0x10000, VGA=0x20000 (four
planes of 0x10000 bytes); blocks MonitorAction=8192, VGA=4096.

The display program's calls answered here:
  484 ConfigGetLong, 486 ConfigGetBool  the --config value for the key, else the default
  230 VGA_ReturnSuccess                 recorded
The test's own requests:
  960 (id, args) -> "" after sending the asynchronous VGA message id (args unused)
  961 () -> what came from the display program since the last 961: "230:<flag>" joined by ","
  963 (field) -> the field's value (-1 for a name not in the layout)
  964 (row, column, attribute, text) -> 0 after an 80 x 25 text mode (9 x 16 cells, two
        memory units a cell) was set up with the text at that cell, a font whose every
        glyph row is the character's own code, a grey ramp in the DAC and the identity
        palette, and the change marked
"""

import argparse
import os
import socket
import struct
import sys

import catalog
import ipc_peer
import qel_mem
import qelfer

FILE_SIZE = 0x60000
OFFSETS = {"SharedArea": 0x10000, "VGA": 0x20000}
BLOCKS = {"MonitorAction": 8192, "VGA": 4096}
PLANE = 0x10000

# name: (offset, struct letter, element count), as the shared format gives them.
LAYOUT = {
    "displayActive": (0, "B", 1), "onRealAdapter": (2, "B", 1), "svgaShown": (3, "B", 1),
    "lock": (4, "I", 1), "lockWaiters": (8, "I", 1),
    "attr": (23, "B", 21), "seq": (45, "B", 5), "gfx": (51, "B", 9), "crtc": (61, "B", 25),
    "dac": (89, "B", 768),
    "startAddress": (864, "H", 1), "cursorLocation": (866, "H", 1),
    "unitsPerCell": (868, "I", 1), "cellWidth": (872, "I", 1), "cellHeight": (876, "I", 1),
    "rowPitch": (880, "I", 1), "boxWidth": (884, "I", 1), "boxHeight": (888, "I", 1),
    "pixelWidth": (892, "I", 1), "pixelHeight": (896, "I", 1), "memory": (956, "I", 1),
    "changed": (1276, "I", 1), "changeCount": (1280, "I", 1), "ticks": (1284, "I", 1),
    "dirtyBox": (1292, "i", 4), "resizePending": (1308, "B", 1),
    "fontsChanged": (1309, "B", 1), "paletteChanged": (1310, "B", 1), "dirtyMarked": (1311, "B", 1),
    "maxChangeCount": (1316, "I", 1), "maxChangeTick": (1320, "I", 1),
    "maxNoChangeTick": (1324, "I", 1), "pseudoColor": (1329, "B", 1),
    "bitsPerPixel": (1380, "I", 1), "bytesPerLine": (1384, "I", 1), "depth": (1388, "I", 1),
    "frameBuffer": (1392, "I", 1), "cursorColumn": (1408, "i", 1), "cursorRow": (1412, "i", 1),
}

TEST_MESSAGES = {
    960: (">d>s<s", qelfer.SAFE_CALL),
    961: ("<s", qelfer.SAFE_CALL),
    963: (">s<d", qelfer.SAFE_CALL),
    964: (">d>d>d>s<d", qelfer.SAFE_CALL),
}
for _id in (230, 231, 232, 233, 234, 484, 486):
    ipc_peer.MESSAGES[_id] = (catalog.CATALOG[_id].format, catalog.CATALOG[_id].kind)
ipc_peer.MESSAGES.update(TEST_MESSAGES)


def field_place(name):
    """(offset inside the state, struct format) of "name" or "name[i]", or None."""
    base, index = name, 0
    if name.endswith("]") and "[" in name:
        base, _, rest = name.partition("[")
        try:
            index = int(rest[:-1], 0)
        except ValueError:
            return None
    if base not in LAYOUT:
        return None
    offset, letter, count = LAYOUT[base]
    if not 0 <= index < count:
        return None
    return offset + struct.calcsize("<" + letter) * index, "<" + letter


class VGAScreen:
    """The guest's VGA adapter inside the backing file of a QELMem stand-in: the shared
    state at the stand-in's "VGA" block, the video memory in its region "VGA", and the
    three modes that the display tests show, each left as the adapter's emulation leaves a
    mode change (every register, the whole box dirty, the palette and fonts changed)."""

    # An 80 x 25 text screen, 640 x 480 in 16 colours, 320 x 200 in 256 colours doubled.
    MODES = {
        "text": {"unitsPerCell": 2, "cellWidth": 9, "cellHeight": 16, "rowPitch": 160,
                 "boxWidth": 160, "boxHeight": 25, "pixelWidth": 720, "pixelHeight": 400,
                 "attr[16]": 0x0C, "gfx[5]": 0x10, "gfx[6]": 0x0E, "crtc[9]": 15,
                 "crtc[10]": 14, "crtc[11]": 15, "cursorLocation": 85},
        "planar": {"unitsPerCell": 1, "cellWidth": 8, "cellHeight": 1, "rowPitch": 80,
                   "boxWidth": 80, "boxHeight": 480, "pixelWidth": 640, "pixelHeight": 480,
                   "attr[16]": 0x01, "gfx[5]": 0x00, "gfx[6]": 0x05},
        "256": {"unitsPerCell": 4, "cellWidth": 8, "cellHeight": 2, "rowPitch": 320,
                "boxWidth": 320, "boxHeight": 200, "pixelWidth": 640, "pixelHeight": 400,
                "attr[16]": 0x41, "gfx[5]": 0x40, "gfx[6]": 0x05},
    }
    # The 16 colours of a colour text screen, 6 bits a component.
    EGA = [(0, 0, 0), (0, 0, 42), (0, 42, 0), (0, 42, 42), (42, 0, 0), (42, 0, 42),
           (42, 21, 0), (42, 42, 42), (21, 21, 21), (21, 21, 63), (21, 63, 21),
           (21, 63, 63), (63, 21, 21), (63, 21, 63), (63, 63, 21), (63, 63, 63)]

    def __init__(self, peer):
        self.peer = peer

    def state_offset(self):
        return self.peer.offsets["SharedArea"] + self.peer.blocks["VGA"]

    def write(self, name, value):
        offset, fmt = field_place(name)
        self.peer._write_file(self.state_offset() + offset, struct.pack(fmt, value))

    def read(self, name):
        offset, fmt = field_place(name)
        return struct.unpack(fmt, self.peer._file_bytes(self.state_offset() + offset,
                                                        struct.calcsize(fmt)))[0]

    def write_plane(self, plane, data):
        self.peer._write_file(self.peer.offsets["VGA"] + plane * PLANE, data)

    def dac(self, colour, text_colours=True):
        """The DAC: the 16 text colours (unless text_colours is false), then what colour(i)
        gives for entry i."""
        data = b"".join(bytes(self.EGA[i]) if text_colours and i < 16 else bytes(colour(i))
                        for i in range(256))
        self.peer._write_file(self.state_offset() + LAYOUT["dac"][0], data)

    def show(self, mode, colour=lambda i: (i & 63, (i * 3) & 63, 63 - (i & 63))):
        for name, value in self.MODES[mode].items():
            self.write(name, value)
        for name in ("startAddress", "attr[20]", "seq[3]"):
            self.write(name, 0)
        for i in range(16):
            self.write("attr[%d]" % i, i)
        self.dac(colour)
        if mode == "text":
            # Glyph rows of a pattern per character in map 0; characters and attributes
            # that run through every value, with a line of text in row 1.
            self.write_plane(2, bytes(((c * 37) ^ (r * 11)) & 0xFF
                                      for c in range(256) for r in range(32)))
            cells = [((i * 7) & 0xFF, (i * 13) & 0x7F) for i in range(80 * 25)]
            for i, ch in enumerate(b"halvex VGA text"):
                cells[80 + 2 + i] = (ch, 0x1E)
            self.write_plane(0, b"".join(bytes([c, 0]) for c, _ in cells))
            self.write_plane(1, b"".join(bytes([a, 0]) for _, a in cells))
        else:
            for p in range(4):
                self.write_plane(p, bytes(((o * (p + 3)) >> 3 ^ (o >> 7) ^ p * 0x35) & 0xFF
                                          for o in range(PLANE)))
        box = (0, 0, self.MODES[mode]["boxWidth"], self.MODES[mode]["boxHeight"])
        for i, v in enumerate(box):
            self.write("dirtyBox[%d]" % i, v)
        for name in ("resizePending", "paletteChanged", "fontsChanged", "displayActive",
                     "changed"):
            self.write(name, 1)
        self.write("changeCount", self.read("changeCount") + 1)

    def drawn(self):
        """The display program has drawn everything that show() marked."""
        return (self.read("changeCount") == 0 and self.read("paletteChanged") == 0
                and self.read("resizePending") == 0)


class QELVga(qel_mem.QELMem):
    def __init__(self, sock, path, offsets, blocks, config):
        super().__init__(sock, path, offsets, blocks)
        self.config = config
        self.seen = []

    def state_offset(self):
        return self.offsets["SharedArea"] + self.blocks["VGA"]

    def write_field(self, name, value):
        offset, fmt = field_place(name)
        self._write_file(self.state_offset() + offset, struct.pack(fmt, value))

    def read_field(self, name):
        place = field_place(name)
        if place is None:
            return -1
        offset, fmt = place
        return struct.unpack(fmt, self._file_bytes(self.state_offset() + offset,
                                                   struct.calcsize(fmt)))[0]

    def write_plane(self, plane, offset, data):
        self._write_file(self.offsets["VGA"] + plane * PLANE + offset, data)

    def text_screen(self, row, column, attribute, text):
        regs = {"unitsPerCell": 2, "cellWidth": 9, "cellHeight": 16, "rowPitch": 160,
                "boxWidth": 160, "boxHeight": 25, "pixelWidth": 720, "pixelHeight": 400,
                "startAddress": 0, "cursorLocation": 0, "attr[16]": 0x0C, "attr[20]": 0,
                "gfx[5]": 0x10, "gfx[6]": 0x0E, "seq[3]": 0, "crtc[9]": 15,
                "crtc[10]": 0x20, "crtc[11]": 0}
        for i in range(16):
            regs["attr[%d]" % i] = i
        for name, value in regs.items():
            self.write_field(name, value)
        for i in range(256):
            for c in range(3):
                self.write_field("dac[%d]" % (3 * i + c), (i * 63 // 255) & 0x3F)
        # Each glyph row is the character's code; map 0 starts at plane 2 offset 0.
        self.write_plane(2, 0, b"".join(bytes([ch]) * 32 for ch in range(256)))
        at = row * 160 + column * 2
        for i, ch in enumerate(text.encode("latin-1")):
            self.write_plane(0, at + 2 * i, bytes([ch]))
            self.write_plane(1, at + 2 * i, bytes([attribute]))
        box = (column * 2, row, column * 2 + 2 * len(text), row + 1)
        for i, v in enumerate(box):
            self.write_field("dirtyBox[%d]" % i, v)
        self.write_field("paletteChanged", 1)
        self.write_field("displayActive", 1)
        self.write_field("changed", 1)
        self.write_field("changeCount", self.read_field("changeCount") + 1)
        return 0

    def answer(self, header, vals):
        mid = header.msg_id
        if mid == 230:
            self.seen.append("230:%d" % vals[0])
        elif mid == 484:
            self.reply(header, [self.config.get(vals[1], vals[2])])
        elif mid == 486:
            self.reply(header, [bool(self.config.get(vals[1], vals[2]))])
        elif mid == 960:
            self.send(vals[0], [])
            self.reply(header, [""])
        elif mid == 961:
            self.reply(header, [",".join(self.seen)])
            self.seen = []
        elif mid == 963:
            self.reply(header, [self.read_field(vals[0])])
        elif mid == 964:
            self.reply(header, [self.text_screen(vals[0], vals[1], vals[2], vals[3])])
        else:
            super().answer(header, vals)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--file-size", type=lambda v: int(v, 0), default=FILE_SIZE)
    parser.add_argument("--offset", action="append", default=[])
    parser.add_argument("--block", action="append", default=[])
    parser.add_argument("--config", action="append", default=[])
    args = parser.parse_args(argv)
    path = os.path.join(args.dir, "backing")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.ftruncate(fd, args.file_size)
    os.close(fd)
    offsets = dict(OFFSETS, **qel_mem._pairs(args.offset))
    blocks = dict(BLOCKS, **qel_mem._pairs(args.block))
    sock = socket.socket(fileno=args.fd)
    peer = QELVga(sock, path, offsets, blocks, qel_mem._pairs(args.config))
    return ipc_peer.run_then_close("qel_vga", sock, peer.serve)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
