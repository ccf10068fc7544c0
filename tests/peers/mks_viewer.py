"""A remote display viewer stand-in, written from the remote display protocol alone: it
reaches a display server through its rendezvous socket (it hands over one end of a TCP
connection with SCM_RIGHTS, then speaks IPC on the other end), keeps an image of the
server's window from what arrives, and reports every message.

Run as:  python3 mks_viewer.py --socket PATH [--user NAME]

Standard output, one line per event:
  READY                      the connection is handed over
  MSG <id> <values...>       a message from the server; arrays are given by their length:
                             330-332 "x y w h <stream bytes>", 333 "first end <entries...>",
                             336 "id hotX hotY w h andDepth xorDepth <words>",
                             342 "<length> <text as hex>"
  ERR <text>                 the server broke the protocol (the test fails on any)
  IMAGE <path>               the image was written (command "image")
  CLOSED                     the server closed the connection
Commands on standard input, one a line:
  send <id> <int>...         a viewer message with these values (ids 320-328, 3)
  sel <hex>                  324 with the bytes: length, then the words
  selraw <length> <hex>      324 with any length and the bytes as words
  raw <hex>                  these bytes as they are
  pause | resume             stop or go on reading from the server
  image <path>               the image's bytes (window rows, server pixel format)
  quit                       hang up
"""

import argparse
import os
import selectors
import socket
import struct
import sys

import qelfer
from rendezvous_client import hand_over, tcp_pair

PRIORITY = 5  # a display program

# Payloads of the messages, in the order of the protocol's table: "d" a 32-bit word, "A"
# an array of words with its count in front.
SERVER_MESSAGES = {
    280: "", 281: "",
    329: "d" * 13,
    330: "ddddA", 331: "ddddA", 332: "ddddA",
    333: "ddA",
    334: "dddddd",
    335: "ddddddd",
    336: "dddddddA",
    337: "dddd",
    338: "dddddd",
    339: "dd", 340: "dd",
    341: "",
    342: "dA",
    343: "dd", 344: "d", 345: "dd",
}
VIEWER_MESSAGES = {
    3: "", 320: "", 321: "dd", 322: "dd", 323: "ddddddd", 324: "dA", 325: "", 326: "dddd",
    327: "d", 328: "",
}
RAW, RLE, HEXTILE = 330, 331, 332


def encode(fields, values):
    out = []
    values = list(values)
    for f in fields:
        v = values.pop(0)
        if f == "d":
            out.append(struct.pack("<I", v & 0xFFFFFFFF))
        else:
            out.append(struct.pack("<I", len(v)))
            out.append(b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in v))
    return b"".join(out)


def decode(fields, payload):
    """Values of a payload; an array comes back as its bytes. ValueError when the payload
    does not hold exactly the fields."""
    values, pos = [], 0
    for f in fields:
        if pos + 4 > len(payload):
            raise ValueError("payload ends early")
        (v,) = struct.unpack_from("<i", payload, pos)
        pos += 4
        if f == "d":
            values.append(v)
            continue
        if v < 0 or pos + 4 * v > len(payload):
            raise ValueError("array of %d words past the payload" % v)
        values.append(bytes(payload[pos:pos + 4 * v]))
        pos += 4 * v
    if pos != len(payload):
        raise ValueError("payload longer than its fields")
    return values


def rop(op, src, dst, mask):
    """The 16 X raster operations on pixel values."""
    table = [
        lambda s, d: 0, lambda s, d: s & d, lambda s, d: s & ~d, lambda s, d: s,
        lambda s, d: ~s & d, lambda s, d: d, lambda s, d: s ^ d, lambda s, d: s | d,
        lambda s, d: ~(s | d), lambda s, d: ~(s ^ d), lambda s, d: ~d, lambda s, d: s | ~d,
        lambda s, d: ~s, lambda s, d: ~s | d, lambda s, d: ~(s & d), lambda s, d: mask,
    ]
    return table[op & 15](src, dst) & mask


class Image:
    def __init__(self, width, height, bpp):
        self.width, self.height, self.bpp = width, height, bpp
        self.data = bytearray(width * height * bpp)

    def row(self, y, x, n):
        at = (y * self.width + x) * self.bpp
        return at, at + n * self.bpp

    def put_rows(self, x, y, w, h, src, src_row):
        """Rows of w pixels from src (src_row bytes apart), clipped to the image."""
        cw = min(w, self.width - x)
        for r in range(min(h, self.height - y)):
            a, b = self.row(y + r, x, cw)
            self.data[a:b] = src[r * src_row:r * src_row + cw * self.bpp]

    def fill(self, x, y, w, h, pixel):
        if x >= self.width or y >= self.height or w < 1 or h < 1:
            return
        cw = min(w, self.width - x)
        line = pixel * cw
        for r in range(min(h, self.height - y)):
            a, b = self.row(y + r, x, cw)
            self.data[a:b] = line

    def get(self, x, y):
        a, b = self.row(y, x, 1)
        return int.from_bytes(self.data[a:b], "little")

    def set(self, x, y, v):
        a, b = self.row(y, x, 1)
        self.data[a:b] = (v & ((1 << (8 * self.bpp)) - 1)).to_bytes(self.bpp, "little")


def decode_rle(data, w, h, bpp):
    """The raw pixels of a run-length stream of w x h pixels."""
    need, out, pos = w * h * bpp, bytearray(), 0
    while len(out) < need:
        if pos >= len(data):
            raise ValueError("run-length stream ends early")
        c = data[pos]
        pos += 1
        if c & 0x80:
            px = data[pos:pos + bpp]
            if len(px) != bpp:
                raise ValueError("run without its pixel")
            out += px * ((c & 0x7F) + 1)
            pos += bpp
        else:
            n = (c + 1) * bpp
            if pos + n > len(data):
                raise ValueError("literal past the stream")
            out += data[pos:pos + n]
            pos += n
    if len(out) != need:
        raise ValueError("run-length packet past the rectangle")
    return bytes(out)


def decode_hextile(data, w, h, bpp):
    """The raw pixels of a hextile stream of w x h pixels."""
    out = bytearray(w * h * bpp)
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ValueError("hextile stream ends early")
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    bg = fg = b"\0" * bpp
    for ty in range(0, h, 16):
        th = min(16, h - ty)
        for tx in range(0, w, 16):
            tw = min(16, w - tx)
            kind = take(1)[0]

            def paint(x1, y1, x2, y2, px):
                line = px * (x2 - x1 + 1)
                for r in range(y1, min(y2, th - 1) + 1):
                    a = ((ty + r) * w + tx + x1) * bpp
                    n = min(x2, tw - 1) - x1 + 1
                    if n > 0:
                        out[a:a + n * bpp] = line[:n * bpp]

            if kind == 1:
                raw = take(tw * th * bpp)
                for r in range(th):
                    a = ((ty + r) * w + tx) * bpp
                    out[a:a + tw * bpp] = raw[r * tw * bpp:(r + 1) * tw * bpp]
                continue
            if kind & 2:
                bg = take(bpp)
            if kind & 4:
                fg = take(bpp)
            paint(0, 0, tw - 1, th - 1, bg)
            if kind & 8:
                n = take(1)[0]
                for _ in range(n):
                    if kind & 16:
                        fg = take(bpp)
                    a, b = take(1)[0], take(1)[0]
                    paint(a >> 4, a & 15, b >> 4, b & 15, fg)
    return bytes(out)


class Viewer:
    def __init__(self, sock):
        self.sock = sock
        self.seq = 1
        self.image = None
        self.layout = None
        self.inbuf = bytearray()
        self.reading = True

    def say(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def send(self, msg_id, values):
        payload = encode(VIEWER_MESSAGES[msg_id], values)
        self.sock.sendall(qelfer.message(msg_id, self.seq, payload, PRIORITY))
        self.seq += 1

    def on_layout(self, v):
        fb_w, fb_h, byte_order, bit_order, depth, vclass, bpl, bits, win_w, win_h = v[:10]
        self.layout = v
        self.image = Image(win_w, win_h, bits // 8) if bits in (8, 16, 24, 32) else None

    def on_rect(self, mid, x, y, w, h, stream):
        img = self.image
        if img is None:
            self.say("ERR rectangle before a layout")
            return
        bpp = img.bpp
        if w < 1 or h < 1 or w * h * bpp > 16284:
            self.say("ERR piece %dx%d of %d raw bytes" % (w, h, w * h * bpp))
            return
        try:
            if mid == RAW:
                if len(stream) < w * h * bpp or len(stream) - w * h * bpp > 3:
                    raise ValueError("raw stream of %d bytes" % len(stream))
                pixels = stream
            elif mid == RLE:
                pixels = decode_rle(stream, w, h, bpp)
            else:
                pixels = decode_hextile(stream, w, h, bpp)
        except ValueError as e:
            self.say("ERR %s" % e)
            return
        if x < 0 or y < 0 or x + w > img.width or y + h > img.height:
            self.say("ERR piece (%d,%d,%d,%d) outside the window" % (x, y, w, h))
            return
        img.put_rows(x, y, w, h, pixels, w * bpp)

    def on_fill(self, x, y, w, h, op, pixel):
        img = self.image
        if img is None:
            return
        mask = (1 << (8 * img.bpp)) - 1
        if op == 3:
            img.fill(x, y, w, h, (pixel & mask).to_bytes(img.bpp, "little"))
            return
        for r in range(max(y, 0), min(y + h, img.height)):
            for c in range(max(x, 0), min(x + w, img.width)):
                img.set(c, r, rop(op, pixel, img.get(c, r), mask))

    def on_copy(self, x, y, w, h, op, sx, sy):
        img = self.image
        if img is None:
            return
        mask = (1 << (8 * img.bpp)) - 1
        w = min(w, img.width - x, img.width - sx)
        h = min(h, img.height - y, img.height - sy)
        if w < 1 or h < 1 or min(x, y, sx, sy) < 0:
            return
        src = [[img.get(sx + c, sy + r) for c in range(w)] for r in range(h)]
        for r in range(h):
            for c in range(w):
                img.set(x + c, y + r, rop(op, src[r][c], img.get(x + c, y + r), mask))

    def on_message(self, header, payload):
        mid = header.msg_id
        if header.is_reply:
            self.say("MSG reply %d" % mid)
            return
        if mid not in SERVER_MESSAGES:
            self.say("ERR message %d is not the server's" % mid)
            return
        try:
            v = decode(SERVER_MESSAGES[mid], payload)
        except ValueError as e:
            self.say("ERR message %d: %s" % (mid, e))
            return
        if mid in (RAW, RLE, HEXTILE):
            x, y, w, h, stream = v
            self.say("MSG %d %d %d %d %d %d" % (mid, x, y, w, h, len(stream)))
            self.on_rect(mid, x, y, w, h, stream)
        elif mid == 333:
            first, end, entries = v
            words = list(struct.unpack("<%dI" % (len(entries) // 4), entries))
            if len(words) != end - first:
                self.say("ERR colormap of %d entries for %d..%d" % (len(words), first, end))
            self.say("MSG 333 %d %d %s" % (first, end, " ".join("%06x" % e for e in words)))
        elif mid == 336:
            self.say("MSG 336 %s %d" % (" ".join(str(a) for a in v[:7]), len(v[7]) // 4))
        elif mid == 342:
            length, text = v
            if len(text) // 4 != (length + 4) // 4:
                self.say("ERR selection of %d bytes in %d words" % (length, len(text) // 4))
            self.say("MSG 342 %d %s" % (length, text[:max(length, 0)].hex()))
        else:
            self.say(("MSG %d %s" % (mid, " ".join(str(a) for a in v))).rstrip())
            if mid == 329:
                self.on_layout(v)
            elif mid == 334:
                self.on_fill(*v)
            elif mid == 335:
                self.on_copy(*v)

    def pump(self):
        """Reads what the socket has; False once the server has closed."""
        try:
            chunk = self.sock.recv(1 << 20)
        except BlockingIOError:
            return True
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return False
        self.inbuf += chunk
        while len(self.inbuf) >= qelfer.HEADER_SIZE:
            header = qelfer.Header.unpack(bytes(self.inbuf[:qelfer.HEADER_SIZE]))
            try:
                header.check()
            except qelfer.QELferError as e:
                self.say("ERR header: %s" % e)
                return False
            end = qelfer.HEADER_SIZE + header.length
            if len(self.inbuf) < end:
                break
            payload = bytes(self.inbuf[qelfer.HEADER_SIZE:end])
            del self.inbuf[:end]
            self.on_message(header, payload)
        return True

    def command(self, line):
        words = line.split()
        if not words:
            return True
        cmd = words[0]
        if cmd == "send":
            self.send(int(words[1]), [int(a, 0) for a in words[2:]])
        elif cmd in ("sel", "selraw"):
            if cmd == "sel":
                text = bytes.fromhex(words[1]) if len(words) > 1 else b""
                length = len(text)
            else:
                length = int(words[1], 0)
                text = bytes.fromhex(words[2]) if len(words) > 2 else b""
            # "sel" adds the terminating 0 byte: (length + 4) / 4 words.
            padded = text + b"\0" * ((4 - len(text) % 4) if cmd == "sel" else (-len(text) % 4))
            count = len(padded) // 4
            self.send(324, [length, list(struct.unpack("<%dI" % count, padded))])
        elif cmd == "raw":
            self.sock.sendall(bytes.fromhex(words[1]))
        elif cmd == "pause":
            self.reading = False
        elif cmd == "resume":
            self.reading = True
        elif cmd == "image":
            with open(words[1], "wb") as f:
                f.write(self.image.data if self.image else b"")
            self.say("IMAGE %s" % words[1])
        elif cmd == "quit":
            return False
        return True

    def run(self):
        sel = selectors.DefaultSelector()
        self.sock.setblocking(False)
        stdin = sys.stdin.buffer.raw if hasattr(sys.stdin.buffer, "raw") else sys.stdin.buffer
        sel.register(stdin.fileno(), selectors.EVENT_READ, "stdin")
        registered = True
        sel.register(self.sock, selectors.EVENT_READ, "sock")
        pending = b""
        while True:
            if self.reading != registered:
                if self.reading:
                    sel.register(self.sock, selectors.EVENT_READ, "sock")
                else:
                    sel.unregister(self.sock)
                registered = self.reading
            for key, _ in sel.select():
                if key.data == "sock":
                    if not self.pump():
                        self.say("CLOSED")
                        return 0
                    continue
                data = os.read(key.fd, 65536)
                if not data:
                    return 0
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    try:
                        if not self.command(line.decode()):
                            return 0
                    except (BrokenPipeError, ConnectionResetError):
                        self.say("CLOSED")
                        return 0


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--user", default="viewer")
    args = parser.parse_args(argv)
    kept, passed = tcp_pair()
    hand_over(args.socket, passed, args.user.encode() + b"\0")
    passed.close()
    viewer = Viewer(kept)
    viewer.say("READY")
    try:
        return viewer.run()
    finally:
        kept.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
