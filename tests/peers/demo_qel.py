"""The stand-in QEL process of the demonstration server: a guest with a desktop-like
screen for `halvex-mks -S -g`, which it starts itself as a QEL process starts its
display program (descriptor 130, "-P" its own pid, so the rendezvous socket is
<root>/<user>/<pid>/mks-fd). It is no virtual machine: it owns the backing file and the
shared SVGA state (qel_svga.py), meets the start-up walks, answers the configuration
getters, powers the display program on, and then draws through the SVGA command FIFO:
a desktop with two windows and text, a box that moves and a tick counter.

Run as:  python3 demo_qel.py --mks PATH --dir DIR [--width W --height H] [--config K=V]
Writes DIR/qel.log: "mks <pid>" once the display program runs, "ready <socket path>"
once the guest screen is up, "key 0x<scan code> <down>" for every key the guest
receives, "mouse ..." for pointer events. Ends when the display program goes
(or on SIGTERM, which ends the display program first, with status 0).

Control lines on --control (a UNIX socket), each answered with one line:
  still              the guest stops drawing, so its frame holds still -> "ok"
  fill <0xRRGGBB>    the guest fills its screen with the colour        -> "ok"
  noise <n>          the guest writes a whole screen of pattern n
                     (0-3, little of it alike) and tells of it          -> "ok"
"""

import argparse
import os
import selectors
import signal
import socket
import struct
import subprocess
import sys
import time

import catalog
import ipc_peer
import qel_svga
import qel_ui
import qelfer

OWN_ID = 3
QEL_ID = 1
SVGA_CMD_UPDATE, SVGA_CMD_RECT_FILL, SVGA_CMD_RECT_COPY = 1, 2, 3

for _id in (271, 272, 280, 283, 285, 540, 600, 160, 161, 589) + tuple(qel_ui.CONFIG_GETTERS):
    ipc_peer.MESSAGES[_id] = (catalog.CATALOG[_id].format, catalog.CATALOG[_id].kind)

# A 5x7 font for the few words on the desktop: each glyph is seven rows of five bits.
FONT = {
    " ": [0, 0, 0, 0, 0, 0, 0],
    "A": [14, 17, 17, 31, 17, 17, 17], "B": [30, 17, 17, 30, 17, 17, 30],
    "C": [14, 17, 16, 16, 16, 17, 14], "D": [30, 17, 17, 17, 17, 17, 30],
    "E": [31, 16, 16, 30, 16, 16, 31], "F": [31, 16, 16, 30, 16, 16, 16],
    "G": [14, 17, 16, 23, 17, 17, 15], "H": [17, 17, 17, 31, 17, 17, 17],
    "I": [14, 4, 4, 4, 4, 4, 14], "K": [17, 18, 20, 24, 20, 18, 17],
    "L": [16, 16, 16, 16, 16, 16, 31], "M": [17, 27, 21, 21, 17, 17, 17],
    "N": [17, 25, 21, 19, 17, 17, 17], "O": [14, 17, 17, 17, 17, 17, 14],
    "P": [30, 17, 17, 30, 16, 16, 16], "Q": [14, 17, 17, 17, 21, 18, 13],
    "R": [30, 17, 17, 30, 20, 18, 17],
    "S": [15, 16, 16, 14, 1, 1, 30], "T": [31, 4, 4, 4, 4, 4, 4],
    "U": [17, 17, 17, 17, 17, 17, 14], "V": [17, 17, 17, 17, 17, 10, 4],
    "W": [17, 17, 17, 21, 21, 21, 10], "X": [17, 17, 10, 4, 10, 17, 17],
    "Y": [17, 17, 10, 4, 4, 4, 4], "-": [0, 0, 0, 31, 0, 0, 0],
    ":": [0, 12, 12, 0, 12, 12, 0], ".": [0, 0, 0, 0, 0, 12, 12],
    "0": [14, 17, 19, 21, 25, 17, 14], "1": [4, 12, 4, 4, 4, 4, 14],
    "2": [14, 17, 1, 2, 4, 8, 31], "3": [30, 1, 1, 14, 1, 1, 30],
    "4": [2, 6, 10, 18, 31, 2, 2], "5": [31, 16, 30, 1, 1, 17, 14],
    "6": [6, 8, 16, 30, 17, 17, 14], "7": [31, 1, 2, 4, 8, 8, 8],
    "8": [14, 17, 17, 14, 17, 17, 14], "9": [14, 17, 17, 15, 1, 2, 12],
}

DESKTOP, TASKBAR, TITLE, FRAME, PAPER, INK, BOX = (
    0x00306080, 0x00202020, 0x00204080, 0x00C0C0C0, 0x00F0F0E8, 0x00101010, 0x00E04020)


def text_words(text, x, y, colour, scale=2):
    """RECT_FILL commands that write text at (x, y), one per lit run of a glyph row."""
    words = []
    for i, ch in enumerate(text.upper()):
        rows = FONT.get(ch, FONT[" "])
        gx = x + i * 6 * scale
        for r, bits in enumerate(rows):
            c = 0
            while c < 5:
                if bits & (16 >> c):
                    start = c
                    while c < 5 and bits & (16 >> c):
                        c += 1
                    words += [SVGA_CMD_RECT_FILL, colour, gx + start * scale, y + r * scale,
                              (c - start) * scale, scale]
                else:
                    c += 1
    return words


def fill(colour, x, y, w, h):
    return [SVGA_CMD_RECT_FILL, colour, x, y, w, h]


class DemoQEL(qel_svga.QELSvga):
    def __init__(self, sock, path, offsets, blocks, args):
        super().__init__(sock, path, offsets, blocks)
        self.args = args
        self.config = dict(item.split("=", 1) for item in args.config)
        self.walk_done = False
        self.svga_on = False
        self.screen_up = False
        self.frame = 0
        self.moving = True
        self.patterns = {}
        self.listener = None
        self.queueing = False
        self.selector = selectors.DefaultSelector()
        self.selector.register(sock, selectors.EVENT_READ, "peer")
        self.box = [60, 60, 5, 3]  # x, y, dx, dy inside the second window
        self.log_file = open(os.path.join(args.dir, "qel.log"), "a", buffering=1)

    def log(self, line):
        self.log_file.write(line + "\n")

    # --- what the display program asks ---

    def answer(self, header, vals):
        mid = header.msg_id
        if mid == 271:
            self.reply(header, [OWN_ID])
        elif mid == 272:
            self.reply(header, [QEL_ID])
        elif mid in qel_ui.CONFIG_GETTERS:
            self.config_answer(header, vals)
        elif mid == 600:
            self.log("post %r" % (vals,))
            self.reply(header, [])
        elif mid == 540:
            self.log("returned %d" % vals[0])
        elif mid == 160:
            self.log("key 0x%x %d" % (vals[0], vals[1]))
        elif mid == 161:
            self.log("mouse %s" % " ".join(str(v) for v in vals))
        elif mid == 589:
            self.log("test-post")
        elif mid in (460, 461, 462):
            super().answer(header, vals)
            if mid == 461 and vals[0] == "Init" and not self.walk_done:
                self.walk_done = True
                self.send(193, [])
                self.send(280, [])
            elif mid == 461 and vals[0] == "PowerOn" and not self.svga_on:
                # The memory is mapped: the core and the front end may start on it.
                self.svga_on = True
                for msg_id in (285, 195, 196, 202):
                    self.send(msg_id, [])
        elif mid in (192, 190, 463, 260, 261, 550):
            super().answer(header, vals)
        elif header.is_reply:
            pass
        else:
            # Whatever else the display program tells the guest is only logged.
            self.log("recv %d %r" % (mid, vals))
            if qelfer.split_format(ipc_peer.MESSAGES[mid][0])[1] not in ("", None):
                self.reply(header, [])

    def config_answer(self, header, vals):
        mid = header.msg_id
        key = vals[0] if mid == 483 else vals[1]
        if key in self.config:
            self.reply(header, [qel_ui.convert(mid, self.config[key])])
        elif mid == 488:
            self.reply(header, [1])
        elif qel_ui.CONFIG_GETTERS[mid] is None:
            self.reply(header, [None])
        else:
            self.reply(header, [vals[qel_ui.CONFIG_GETTERS[mid]]])

    # --- the guest ---

    def queue(self, words):
        # The ring takes a burst at a time; each is drained by the update step it asks for.
        # A ring that never drains (a display program that stopped drawing) gives up.
        # Control lines wait meanwhile: one guest change at a time.
        self.queueing = True
        for start in range(0, len(words), 2048):
            text = ",".join(str(w & 0xFFFFFFFF) for w in words[start:start + 2048])
            for _ in range(2000):
                if self.queue_words(text) == 0:
                    break
                self.send(209, [0])
                self.serve_for(0.005)
            else:
                raise qelfer.PeerGone("the command FIFO is not drained")
        self.queueing = False

    def draw_desktop(self):
        w, h = self.args.width, self.args.height
        words = fill(DESKTOP, 0, 0, w, h) + fill(TASKBAR, 0, h - 28, w, 28)
        words += fill(0x00408040, 4, h - 24, 70, 20) + text_words("START", 10, h - 21, PAPER)
        words += self.window(40, 40, w // 2 - 60, h // 2 - 40, "HALVEX DEMO GUEST")
        left = 56
        # Lines of at most 18 letters fit the window's width.
        for i, line in enumerate(["A STAND-IN QEL", "PROCESS DRAWS THIS", "SCREEN THROUGH THE",
                                  "SVGA COMMAND FIFO.", "", "KEYS YOU TYPE ARE", "LOGGED."]):
            words += text_words(line, left, 80 + i * 22, INK)
        bx, by = w // 2, h // 2 - 120
        words += self.window(bx, by, w // 2 - 40, h // 2 + 40, "MOVING BOX")
        self.box_area = (bx + 4, by + 28, w // 2 - 48, h // 2 + 8)
        self.queue(words)

    def window(self, x, y, w, h, title):
        return (fill(FRAME, x, y, w, h) + fill(TITLE, x + 2, y + 2, w - 4, 22) +
                text_words(title, x + 8, y + 6, PAPER) + fill(0x00C04040, x + w - 22, y + 5, 16, 16) +
                fill(PAPER, x + 4, y + 28, w - 8, h - 32))

    def step(self):
        if not self.moving:
            return
        ax, ay, aw, ah = self.box_area
        x, y, dx, dy = self.box
        size = 40
        words = fill(PAPER, ax + x, ay + y, size, size)
        x += dx
        y += dy
        if x < 0 or x + size > aw:
            dx, x = -dx, max(0, min(x, aw - size))
        if y < 30 or y + size > ah:
            dy, y = -dy, max(30, min(y, ah - size))
        self.box = [x, y, dx, dy]
        self.frame += 1
        words += fill(BOX, ax + x, ay + y, size, size)
        words += fill(PAPER, ax + 4, ay + 4, 200, 18) + text_words("FRAME %d" % self.frame, ax + 4, ay + 6, INK)
        words += fill(TASKBAR, self.args.width - 120, self.args.height - 24, 110, 20)
        words += text_words(time.strftime("%H:%M:%S"), self.args.width - 112, self.args.height - 21, PAPER)
        self.queue(words)
        self.send(209, [0])

    def fill_screen(self, colour):
        self.queue(fill(colour, 0, 0, self.args.width, self.args.height))
        self.send(209, [0])

    def noise(self, n):
        """A whole screen the guest writes itself, then one UPDATE of all of it."""
        w, h = self.args.width, self.args.height
        if n not in self.patterns:
            row = bytes(((x * 7 + n * 85) ^ (x >> 3) * 13) & 0xFF for x in range(w * 4 + 256 * 4))
            self.patterns[n] = b"".join(row[(y * 37) % 1024:(y * 37) % 1024 + w * 4] for y in range(h))
        self._write_file(self.offsets["SVGAFB"], self.patterns[n])
        self.queue([SVGA_CMD_UPDATE, 0, 0, w, h])
        self.send(209, [0])

    # --- the loop ---

    def serve_for(self, seconds):
        """Answers what comes within the time (and what is already buffered), the display
        program and the control socket alike."""
        end = time.monotonic() + seconds
        while self.buffered:
            self.answer(*self.buffered.pop(0))
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            for key, _ in self.selector.select(left):
                if key.data == "control":
                    if not self.queueing:
                        serve_control(self.listener, self)
                    continue
                header, payload = qelfer.read_message(self.sock)
                if header.msg_id not in ipc_peer.MESSAGES:
                    self.log("recv %d (unknown)" % header.msg_id)
                    continue
                inp, out = qelfer.split_format(ipc_peer.MESSAGES[header.msg_id][0])
                self.answer(header, qelfer.unmarshal(out if header.is_reply else inp, payload))
                while self.buffered:
                    self.answer(*self.buffered.pop(0))

    def control(self, line):
        words = line.split()
        if words == ["still"]:
            self.moving = False
        elif len(words) == 2 and words[0] == "fill":
            self.moving = False
            self.fill_screen(int(words[1], 0))
        elif len(words) == 2 and words[0] == "noise" and words[1] in "0123":
            self.moving = False
            self.noise(int(words[1]))
        else:
            return "bad"
        return "ok"


def start_mks(args, sock):
    os.dup2(sock.fileno(), 130, inheritable=True)
    try:
        return subprocess.Popen([args.mks, "-S", "-g", "-P", str(os.getpid()), "-L",
                                 os.path.join(args.dir, "mks-server.log")], pass_fds=(130,))
    finally:
        os.close(130)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--mks", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--width", type=int, default=1024)
    parser.add_argument("--height", type=int, default=768)
    parser.add_argument("--config", action="append", default=[])
    parser.add_argument("--control")
    parser.add_argument("--interval", type=float, default=0.05, help="seconds between frames")
    args = parser.parse_args(argv)
    fb = args.width * args.height * 4
    fb_region = (fb + 0xFFFF) & ~0xFFFF
    offsets = {"SharedArea": 0x10000, "SVGAFB": 0x100000, "SVGAFIFO": 0x100000 + fb_region,
               "SVGATRANSPORT": 0x110000 + fb_region}
    path = os.path.join(args.dir, "backing")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.ftruncate(fd, offsets["SVGATRANSPORT"] + 0x10000)
    os.close(fd)
    ours, theirs = socket.socketpair()
    peer = DemoQEL(ours, path, offsets, dict(qel_svga.BLOCKS), args)
    for name, value in dict(qel_svga.INITIAL, **{
            "fbRegionSize": fb_region, "reg[2]": args.width, "reg[3]": args.height,
            "reg[4]": args.width, "reg[5]": args.height, "reg[12]": args.width * 4,
            "reg[16]": fb, "reg[17]": 0x3F, "pixelMask": -1}).items():
        peer.write_field(name, value)
    peer._write_file(offsets["SVGAFIFO"], struct.pack("<4I", 16, 0x10000, 16, 16))
    for key, value in (("RemoteDisplay.depth", 24), ("RemoteDisplay.width", args.width),
                       ("RemoteDisplay.height", args.height), ("RemoteDisplay.maxWidth", args.width),
                       ("RemoteDisplay.maxHeight", args.height)):
        peer.config.setdefault(key, str(value))
    mks = start_mks(args, theirs)
    theirs.close()
    peer.log("mks %d" % mks.pid)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    listener = None
    if args.control:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(args.control)
        listener.listen(4)
        listener.setblocking(False)
        peer.listener = listener
        peer.selector.register(listener, selectors.EVENT_READ, "control")
    try:
        while not peer.screen_up and not stopping:
            peer.serve_for(0.05)
            if peer.svga_on and os.path.exists(socket_path(os.getpid())):
                peer.draw_desktop()
                peer.screen_up = True
                peer.log("ready %s" % socket_path(os.getpid()))
            if mks.poll() is not None:
                peer.log("display program ended with %d" % mks.returncode)
                return 1
        while not stopping and mks.poll() is None:
            peer.step()
            peer.serve_for(args.interval)
    except qelfer.PeerGone:
        pass
    finally:
        if listener:
            listener.close()
            os.unlink(args.control)
    if mks.poll() is None:
        # Its exit walk meets our barriers, so we go on answering until it has gone.
        try:
            peer.send(283, [])
            end = time.monotonic() + 10
            while mks.poll() is None and time.monotonic() < end:
                peer.serve_for(0.05)
        except (OSError, qelfer.PeerGone):
            pass
        try:
            mks.wait(5)
        except subprocess.TimeoutExpired:
            mks.kill()
            mks.wait()
    peer.log("display program ended with %d" % mks.returncode)
    return 0 if mks.returncode == 0 else 1


def serve_control(listener, peer):
    try:
        conn, _ = listener.accept()
    except BlockingIOError:
        return
    with conn:
        conn.settimeout(5)
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(256)
            if not chunk:
                return
            data += chunk
        conn.sendall((peer.control(data.decode().strip()) + "\n").encode())


def socket_path(pid):
    import pwd
    return "/tmp/.halvex/%s/%d/mks-fd" % (pwd.getpwuid(os.getuid()).pw_name, pid)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
