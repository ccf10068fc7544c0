"""A QEL process stand-in for the SVGA front-end tests: on top of qel_mem.py (the backing
file, region offsets, shared-area blocks) it owns the shared SVGA state in its block of the
shared area, fills it with a small 32-bit mode at start, sends the SVGA messages when the
test asks, and records what the display program sends back.

Run as:  python3 qel_svga.py --fd N --dir DIR [qel_mem options]
Defaults: a backing file of 0x80000 bytes; regions SharedArea=0x10000, SVGAFB=0x20000,
SVGAFIFO=0x60000, SVGATRANSPORT=0x70000; blocks MonitorAction=8192, SVGA=4096. The state
is initialised at the SVGA block (--no-init leaves it zero).

The test's own requests:
  960 (id, args) -> the reply's values joined by ","; args are integers joined by ","
                    ("" for none). Asynchronous messages are sent and answered "" at once.
  961 () -> what came from the display program since the last 961, joined by ",":
            "192:<flag>" for SVGA_ReturnSuccess, "190" for SVGA_ClearChangeMap
  962 (field, value) -> 0 after writing the field, -1 for a name not in the layout
  963 (field) -> the field's value (-1 for a name not in the layout)
  964 (words) -> 0 after the guest queued the words (integers joined by ",") in the command
                 FIFO at next command, wrapping from max to min; -1, with nothing queued,
                 when the ring has no room for them (one word always stays free)
  965 (min, max) -> 0 after the FIFO's min and max were set and next command and stop put
                 at min
  966 () -> the FIFO's "min,max,next,stop"
Field names are those of the layout below, with "[i]" for an element and ".x1" (x1, y1,
x2, y2) for a member of a pending update: "reg[2]", "changeMap[0]", "pendingUpdates[1].y2".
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

FILE_SIZE = 0x80000
OFFSETS = {"SharedArea": 0x10000, "SVGAFB": 0x20000, "SVGAFIFO": 0x60000,
           "SVGATRANSPORT": 0x70000}
BLOCKS = {"MonitorAction": 8192, "SVGA": 4096}
STATE_SIZE = 3560

# name: (offset, struct letter, element count). Offsets as the shared format gives them.
LAYOUT = {
    "lock": (4, "I", 1), "lockWaiters": (8, "I", 1),
    "displayActive": (20, "B", 1), "fullScreenAvailable": (21, "B", 1),
    "dgaActive": (22, "B", 1), "fullScreen": (23, "B", 1), "resizePending": (24, "B", 1),
    "noCentring": (25, "B", 1), "backendOwnsFB": (26, "B", 1),
    "fullScreenDisabled": (27, "B", 1),
    "reg": (36, "I", 28),
    "palette": (148, "H", 768),
    "fb": (1688, "I", 1), "fifo": (1696, "I", 1), "transport": (1704, "I", 1),
    "dgaFB": (1712, "I", 1),
    "changeMap": (1716, "I", 129),
    "changedThisTick": (2232, "B", 1), "changeMapDirty": (2233, "B", 1),
    "colormapDirty": (2234, "B", 1), "cmdContinued": (2235, "B", 1),
    "drawnSinceSync": (2236, "B", 1), "imageRemade": (2237, "B", 1),
    "cursorBypass": (2238, "B", 1), "bypassRectValid": (2239, "B", 1),
    "changeCount": (2240, "I", 1), "ticks": (2244, "I", 1), "ticksWithoutChange": (2248, "I", 1),
    "fbPhysAddress": (2252, "I", 1), "fbEnd": (2256, "I", 1), "pixelMask": (2260, "I", 1),
    "originX": (2264, "h", 1), "originY": (2266, "h", 1),
    "cursorX": (2268, "I", 1), "cursorY": (2272, "I", 1), "cursorVisible": (2276, "I", 1),
    "cursorID": (2280, "I", 1), "cursorHotX": (2284, "I", 1), "cursorHotY": (2288, "I", 1),
    "cursorWidth": (2292, "I", 1), "cursorHeight": (2296, "I", 1),
    "bypassRect": (2300, "I", 6), "saveUnderRect": (2324, "I", 4),
    "continued": (2340, "I", 11),
    "objects": (2384, "I", 1), "internalObjects": (2388, "I", 1),
    "explicitUpdates": (2392, "B", 1), "trackPages": (2393, "B", 1),
    "pendingUpdates": (2396, "12s", 5),
    "pendingCount": (2456, "I", 1), "lastUpdateKind": (2460, "I", 1),
    "drawQueueLength": (2464, "I", 1), "drawQueue": (2468, "B", 1016),
    "capsWindow": (3484, "I", 1), "capsFullScreen": (3488, "I", 1),
    "ropsWindow": (3492, "I", 1), "ropsFullScreen": (3496, "I", 1),
    "shmPath": (3520, "I", 1), "fbRegionSize": (3528, "I", 1),
    "maxChangeCount": (3532, "I", 1), "maxChangeTick": (3536, "I", 1),
    "maxNoChangeTick": (3540, "I", 1), "backend": (3544, "I", 1),
}
PENDING_MEMBERS = {"x1": 0, "y1": 2, "x2": 4, "y2": 6}

REG_ENABLE, REG_WIDTH, REG_HEIGHT, REG_MAX_WIDTH, REG_MAX_HEIGHT = 1, 2, 3, 4, 5
REG_BITS_PER_PIXEL, REG_BYTES_PER_LINE, REG_FB_SIZE, REG_CAPABILITIES = 7, 12, 16, 17
REG_FIFO_SIZE = 19

# The mode the state starts with: 256 x 64 at 32 bits, every threshold 1 so that the
# first poll tick with a change draws.
INITIAL = {
    "displayActive": 1, "fbRegionSize": 0x40000,
    "reg[%d]" % REG_ENABLE: 1, "reg[%d]" % REG_WIDTH: 256, "reg[%d]" % REG_HEIGHT: 64,
    "reg[%d]" % REG_MAX_WIDTH: 256, "reg[%d]" % REG_MAX_HEIGHT: 64,
    "reg[%d]" % REG_BITS_PER_PIXEL: 32, "reg[%d]" % REG_BYTES_PER_LINE: 1024,
    "reg[%d]" % REG_FB_SIZE: 0x40000, "reg[%d]" % REG_CAPABILITIES: 0x41,
    "reg[%d]" % REG_FIFO_SIZE: 0x10000,
    "maxChangeCount": 1, "maxChangeTick": 1, "maxNoChangeTick": 1,
}

# The command FIFO's registers, byte offsets from the start of "SVGAFIFO".
FIFO_MIN, FIFO_MAX, FIFO_NEXT, FIFO_STOP = 0, 4, 8, 12

TEST_MESSAGES = {
    964: (">s<d", qelfer.SAFE_CALL),
    965: (">d>d<d", qelfer.SAFE_CALL),
    966: ("<s", qelfer.SAFE_CALL),
    960: (">d>s<s", qelfer.SAFE_CALL),
    961: ("<s", qelfer.SAFE_CALL),
    962: (">s>d<d", qelfer.SAFE_CALL),
    963: (">s<d", qelfer.SAFE_CALL),
}
# The SVGA messages, and the display program's power-on and power-off.
for _id in list(range(190, 229)) + [280, 281]:
    if _id in catalog.CATALOG:
        ipc_peer.MESSAGES[_id] = (catalog.CATALOG[_id].format, catalog.CATALOG[_id].kind)
ipc_peer.MESSAGES.update(TEST_MESSAGES)


def field_place(name):
    """(offset inside the state, struct format) of a field name, or None."""
    base, _, member = name.partition(".")
    index = 0
    if base.endswith("]") and "[" in base:
        base, _, rest = base.partition("[")
        try:
            index = int(rest[:-1], 0)
        except ValueError:
            return None
    if base not in LAYOUT:
        return None
    offset, letter, count = LAYOUT[base]
    if not 0 <= index < count:
        return None
    if letter == "12s":
        if member not in PENDING_MEMBERS:
            return None
        return offset + 12 * index + PENDING_MEMBERS[member], "<h"
    if member:
        return None
    return offset + struct.calcsize("<" + letter) * index, "<" + letter


def ring_place(regs, count):
    """The byte offsets at which count words go, and the next command after them, for the
    FIFO registers regs = (min, max, next, stop); None when the ring has no room."""
    lo, hi, nxt, stop = regs
    size = hi - lo
    queued = (nxt - stop) % size
    if count * 4 > size - 4 - queued:
        return None
    places = []
    for _ in range(count):
        places.append(nxt)
        nxt = lo if nxt + 4 == hi else nxt + 4
    return places, nxt


def _clamp(fmt, value):
    """Wraps a value into the field's width, as a store into that field would."""
    bits = 8 * struct.calcsize(fmt)
    value &= (1 << bits) - 1
    if fmt[-1].islower() and value >= 1 << (bits - 1):
        value -= 1 << bits
    return value


class QELSvga(qel_mem.QELMem):
    def __init__(self, sock, path, offsets, blocks):
        super().__init__(sock, path, offsets, blocks)
        self.seen = []

    def state_offset(self):
        return self.offsets["SharedArea"] + self.blocks["SVGA"]

    def write_field(self, name, value):
        place = field_place(name)
        if place is None:
            return -1
        offset, fmt = place
        self._write_file(self.state_offset() + offset, struct.pack(fmt, _clamp(fmt, value)))
        return 0

    def read_field(self, name):
        place = field_place(name)
        if place is None:
            return -1
        offset, fmt = place
        value = struct.unpack(fmt, self._file_bytes(self.state_offset() + offset,
                                                    struct.calcsize(fmt)))[0]
        return _clamp("<i", value)

    def fifo_offset(self):
        return self.offsets["SVGAFIFO"]

    def fifo_regs(self):
        return struct.unpack("<4I", self._file_bytes(self.fifo_offset(), 16))

    def queue_words(self, text):
        words = [int(w, 0) & 0xFFFFFFFF for w in text.split(",") if w]
        placed = ring_place(self.fifo_regs(), len(words))
        if placed is None:
            return -1
        places, nxt = placed
        for at, word in zip(places, words):
            self._write_file(self.fifo_offset() + at, struct.pack("<I", word))
        # The words first, then next command: the display program reads only words before it.
        self._write_file(self.fifo_offset() + FIFO_NEXT, struct.pack("<I", nxt))
        return 0

    def initialise(self):
        for name, value in INITIAL.items():
            self.write_field(name, value)

    def send_svga(self, msg_id, args):
        fmt, kind = ipc_peer.MESSAGES[msg_id]
        values = [int(a, 0) for a in args.split(",") if a]
        if kind == qelfer.ASYNC or qelfer.split_format(fmt)[1] in ("", None):
            self.send(msg_id, values)
            return ""
        return ",".join("None" if v is None else str(v) for v in self.call(msg_id, values))

    def answer(self, header, vals):
        mid = header.msg_id
        if mid == 192:
            self.seen.append("192:%d" % vals[0])
        elif mid == 190:
            self.seen.append("190")
        elif mid == 960:
            self.reply(header, [self.send_svga(vals[0], vals[1] or "")])
        elif mid == 961:
            self.reply(header, [",".join(self.seen)])
            self.seen = []
        elif mid == 962:
            self.reply(header, [self.write_field(vals[0], vals[1])])
        elif mid == 963:
            self.reply(header, [self.read_field(vals[0])])
        elif mid == 964:
            self.reply(header, [self.queue_words(vals[0])])
        elif mid == 965:
            self._write_file(self.fifo_offset(), struct.pack("<4I", vals[0], vals[1], vals[0],
                                                             vals[0]))
            self.reply(header, [0])
        elif mid == 966:
            self.reply(header, [",".join(str(v) for v in self.fifo_regs())])
        else:
            super().answer(header, vals)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--file-size", type=lambda v: int(v, 0), default=FILE_SIZE)
    parser.add_argument("--offset", action="append", default=[])
    parser.add_argument("--block", action="append", default=[])
    parser.add_argument("--set", action="append", default=[],
                        help="FIELD=VALUE written into the state after it is initialised")
    parser.add_argument("--no-init", action="store_true")
    args = parser.parse_args(argv)
    path = os.path.join(args.dir, "backing")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.ftruncate(fd, args.file_size)
    os.close(fd)
    offsets = dict(OFFSETS, **qel_mem._pairs(args.offset))
    blocks = dict(BLOCKS, **qel_mem._pairs(args.block))
    sock = socket.socket(fileno=args.fd)
    peer = QELSvga(sock, path, offsets, blocks)
    if not args.no_init:
        peer.initialise()
    for name, value in qel_mem._pairs(args.set).items():
        if peer.write_field(name, value) != 0:
            print("qel_svga: no field %s" % name, file=sys.stderr)
            return 2
    return ipc_peer.run_then_close("qel_svga", sock, peer.serve)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
