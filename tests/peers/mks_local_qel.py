"""A QEL process stand-in for the local display program ("-S" with a display): on top of
qel_svga.py (backing file, regions, shared SVGA state) it meets the start-up walk, powers
the program on, brings the SVGA screen up as the QEL process does, and shows one guest
frame. On a second descriptor it plays the console: it names the X display and the "vm"
window (GuiHost_GetDisplayParams) and records the window the program gives it.

Run as:  python3 mks_local_qel.py --fd N [--ui-fd M --display NAME --window ID] --dir DIR
                                  [--no-shm] [--vga] [--config KEY=VALUE ...]
Files it writes in DIR: "window" (the window last named to the console, decimal; the
SVGA one at "ready"), "windows" (every window named, one a line), "frame" (the guest
frame: a line "width height bpp kind", kind "shared" or "plain", then width x height
little-endian 32-bit pixel values), "ready" once the frame was posted. When the file
"quit" appears it powers the program off and tells it to exit. "--no-shm" answers the
configuration key "svga.noSHM" with TRUE.

With "--vga" it also owns the shared VGA state (block "VGA" of the shared area) and the
video memory (region "VGA"), powers the VGA screen on before the SVGA one is enabled and
shows three VGA modes in turn (qel_vga.VGAScreen), each announced by the file
"vga-<mode>" once drawn and left when the test writes "next-<mode>" (modes "text",
"planar", "256"); then it enables the SVGA screen ("svga" once its frame is drawn, left on
"next-svga"), changes every DAC entry while the SVGA screen is shown, without marking the
palette changed, and shows the VGA screen again ("vga-back"). It writes "layout" with the
backing file's offsets of the VGA state and memory. "--config KEY=VALUE" answers the
configuration getters; without "--ui-fd" there is no console (the program without a
display).

"--vga-fullscreen" (with "--vga") shows only the text mode ("vga-text"); when the test
writes "fullscreen-request" the console asks for full screen (MKS_RequestFullScreen), and
when it writes "leave" the QEL process ends full screen (MKS_FullScreen with 0, 0); the
run then waits for "quit" without an SVGA screen. "--string KEY=VALUE" answers the
string configuration getter. Files written for every run: "fullscreen" (one line per
full-screen callback to the console, 1 or 0), "vt" (the terminal number last named to
the console), "qel-posts" and "ui-posts" (each message
posted to the QEL process or to the console: its id, a tab and its text, then a line
"--").
"""

import argparse
import ctypes
import os
import select
import socket
import struct
import sys
import threading
import time

import catalog
import ipc_peer
import qel_mem
import qel_svga
import qel_vga
import qelfer

# Every catalog message is known, so that whatever the program sends can be read.
for _id, _row in catalog.CATALOG.items():
    if _row.format is not None:
        ipc_peer.MESSAGES.setdefault(_id, (_row.format, _row.kind))

OWN_ID = 3  # what we number the display program
QEL_ID = 1
UI_ID = 2
REG = {"enable": 1, "width": 2, "height": 3, "maxWidth": 4, "maxHeight": 5, "depth": 6,
       "bpp": 7, "bpl": 12, "fbOffset": 14}
WIDTH, HEIGHT = 160, 120
DEADLINE_S = 30
VGA_REGION = 0xC0000  # after the SVGA regions; four planes of 0x10000
VGA_BLOCK = 0x3000  # the shared area is 16 KB: after the SVGA state and the monitor actions
FILE_SIZE = VGA_REGION + 4 * qel_vga.PLANE


def pixel(x, y, bpp):
    """The guest frame's pixel, in the frame buffer's format."""
    v = ((x * 7 + y * 131) * 2654435761) & 0xFFFFFFFF
    if bpp == 8:
        return v >> 24
    if bpp == 16:
        return v >> 16
    return v & 0xFFFFFF


class Shm:
    """System V segments through the C library (the QEL process attaches the display
    program's frame buffer by the key file's path and the key indexes 0-3)."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.shmat.restype = ctypes.c_void_p
        self.libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]

    def attach(self, path, index):
        key = self.libc.ftok(path.encode(), index)
        shmid = self.libc.shmget(key, 0, 0)
        if shmid < 0:
            return None
        at = self.libc.shmat(shmid, None, 0)
        return None if at in (None, ctypes.c_void_p(-1).value) else at


class LocalQEL(qel_svga.QELSvga):
    def __init__(self, sock, path, args):
        super().__init__(sock, path, dict(qel_svga.OFFSETS, VGA=VGA_REGION),
                         dict(qel_svga.BLOCKS, VGA=VGA_BLOCK))
        self.args = args
        self.config = qel_mem._pairs(args.config)
        self.strings = dict(item.partition("=")[::2] for item in args.string)
        self.success = []
        self.vga_success = []
        self.answered = []
        self.init_done = False

    def answer(self, header, vals):
        mid = header.msg_id
        if mid == 271:
            self.reply(header, [OWN_ID])
        elif mid == 272:
            self.reply(header, [QEL_ID])
        elif mid == 536:
            self.reply(header, [UI_ID])
        elif mid == 537:
            self.reply(header, [OWN_ID])
        elif mid == 486:
            value = 1 if (self.args.no_shm and vals[1] == "svga.noSHM") else vals[2]
            self.reply(header, [bool(self.config.get(vals[1], value))])
        elif mid == 484:
            self.reply(header, [self.config.get(vals[1], vals[2])])
        elif mid == 480:
            self.reply(header, [self.strings.get(vals[1], vals[2])])
        elif mid == 230:
            self.vga_success.append(vals[0])
        elif mid in (600, 604):
            if mid == 600:
                record(self.args.dir, "qel-posts", vals[1], vals[2])
            self.reply(header, [] if mid == 600 else [1, 0])
        elif mid == 540:
            self.answered.append(vals[0])
        elif mid == 192:
            self.success.append(vals[0])
        elif mid == 190 or (mid not in qel_svga.TEST_MESSAGES and mid not in (260, 261, 550, 460,
                                                                        461, 462, 463)
                            and catalog.CATALOG[mid].kind == qelfer.ASYNC):
            pass  # one-way news the QEL process does not act on here
        else:
            if mid == 461 and vals[0] == "Init":
                self.init_done = not self.failed
            super().answer(header, vals)

    def until(self, done, what):
        """Answers requests until done() holds; AssertionError after the deadline."""
        end = time.time() + DEADLINE_S
        self.sock.settimeout(0.2)
        while not done():
            if time.time() > end:
                raise AssertionError("no " + what)
            try:
                self.answer(*self.next_request())
            except socket.timeout:
                pass

    def expect_success(self, mid, values=()):
        count = len(self.success)
        self.send(mid, list(values))
        self.until(lambda: len(self.success) > count, "answer to %d" % mid)
        if self.success[count] != 1:
            raise AssertionError("%d answered %d after %s" % (mid, self.success[count],
                                                              ",".join(self.barriers)))

    def expect_vga(self, mid):
        count = len(self.vga_success)
        self.send(mid, [])
        self.until(lambda: len(self.vga_success) > count, "answer to %d" % mid)
        if self.vga_success[count] != 1:
            raise AssertionError("%d answered %d" % (mid, self.vga_success[count]))

    def announce(self, name):
        open(os.path.join(self.args.dir, name), "w").close()

    def wait_for(self, name):
        self.until(lambda: os.path.exists(os.path.join(self.args.dir, name)), name)

    def reg(self, name):
        return self.read_field("reg[%d]" % REG[name])

    def run(self):
        d = self.args.dir
        for name, value in {"reg[1]": 0, "reg[2]": WIDTH, "reg[3]": HEIGHT, "reg[4]": WIDTH,
                            "reg[5]": HEIGHT, "reg[12]": 0, "reg[15]": 0}.items():
            self.write_field(name, value)
        self.until(lambda: self.init_done, "start-up walk")
        self.send(280, [])
        # The power-on walk meets us at its barriers; the rest waits for its end.
        self.until(lambda: "461:PowerOn" in self.barriers, "power-on walk")
        self.send(285, [])
        self.until(lambda: self.answered, "power-on answer")
        self.expect_success(193)
        self.send(195, [])
        self.expect_success(196)
        self.sock.settimeout(None)
        path = self.call(201, [])[0]
        fb = None
        if path:
            # The display program's segment is the frame buffer: attach it, as ours.
            fb = Shm().attach(path, 0)
            if fb is None:
                raise AssertionError("cannot attach the segment of " + path)
            self.write_field("backendOwnsFB", 1)
        self.expect_success(202)
        screen = qel_vga.VGAScreen(self)
        if self.args.vga:
            with open(os.path.join(d, "layout"), "w") as f:
                f.write("%d %d\n" % (screen.state_offset(), VGA_REGION))
            self.expect_vga(231)
            self.expect_vga(233)
        if self.args.vga_fullscreen:
            return self.vga_fullscreen(screen)
        if self.args.vga:
            for mode in ("text", "planar", "256"):
                screen.show(mode)
                self.until(screen.drawn, "drawn VGA " + mode)
                self.announce("vga-" + mode)
                self.wait_for("next-" + mode)
        self.expect_success(292, [1])
        bpp, bpl = self.reg("bpp"), self.reg("bpl")
        step = bpp // 8
        rows = []
        for y in range(HEIGHT):
            row = b"".join(struct.pack("<I", pixel(x, y, bpp))[:step] for x in range(WIDTH))
            rows.append(row)
        for y, row in enumerate(rows):
            if fb is not None:
                ctypes.memmove(fb + y * bpl, row, len(row))
            else:
                self._write_file(self.offsets["SVGAFB"] + y * bpl, row)
        if bpp == 8:
            for i in range(256):
                for c, v in enumerate((i, 255 - i, (i * 5) & 0xFF)):
                    self.write_field("palette[%d]" % (i * 3 + c), v)
            self.write_field("colormapDirty", 1)
        self.write_field("pendingUpdates[0].x1", 0)
        self.write_field("pendingUpdates[0].y1", 0)
        self.write_field("pendingUpdates[0].x2", WIDTH)
        self.write_field("pendingUpdates[0].y2", HEIGHT)
        self.write_field("pendingCount", 1)
        self.write_field("changeCount", 1)
        self.until(lambda: self.read_field("pendingCount") == 0, "drawn update")
        with open(os.path.join(d, "frame"), "wb") as f:
            f.write(b"%d %d %d %s\n" % (WIDTH, HEIGHT, bpp, b"shared" if fb else b"plain"))
            for y in range(HEIGHT):
                f.write(b"".join(struct.pack("<I", pixel(x, y, bpp)) for x in range(WIDTH)))
        open(os.path.join(d, "ready"), "w").close()
        if self.args.vga:
            self.announce("svga")
            self.wait_for("next-svga")
            # The guest's colours change behind the SVGA screen; nothing marks them.
            screen.dac(lambda i: (63 - (i & 63), (i * 5) & 63, i & 63), text_colours=False)
            self.expect_success(292, [0])
            self.announce("vga-back")
        return self.finish()

    def vga_fullscreen(self, screen):
        """The text screen, full screen on the console's request, left on ours."""
        screen.show("text")
        self.until(screen.drawn, "drawn VGA text")
        self.announce("vga-text")
        self.wait_for("leave")
        self.send(295, [0, 0])
        return self.finish()

    def finish(self):
        self.until(lambda: os.path.exists(os.path.join(self.args.dir, "quit")), "quit file")
        if self.args.vga:
            self.expect_vga(234)
        self.expect_success(203)
        self.send(283, [])
        try:
            self.until(lambda: False, "close")
        except qelfer.PeerGone:
            return 0
        return 0


def record(directory, name, msg_id, text):
    with open(os.path.join(directory, name), "a") as f:
        f.write("%s\t%s\n--\n" % (msg_id, text))


def serve_console(sock, args):
    """The console's side: the display parameters, the window the program names, the
    full-screen request when the test asks for it, and what the program tells it."""
    peer = ipc_peer.Peer(sock, priority=3)
    request = os.path.join(args.dir, "fullscreen-request")
    requested = False
    try:
        while True:
            if not requested and os.path.exists(request):
                requested = True
                peer.send(294, ["msg.test.fullScreen", "Cannot switch to full screen.\n"])
            # Whole messages only: a timeout inside one would lose its start.
            if not select.select([sock], [], [], 0.2)[0]:
                continue
            header, vals = peer.next_request()
            if header.msg_id == 353:
                peer.reply(header, [args.display, args.window, 0])
            elif header.msg_id == 420:  # a posted message: OK
                record(args.dir, "ui-posts", vals[1], vals[2])
                peer.reply(header, [])
            elif header.msg_id == 377:
                with open(os.path.join(args.dir, "vt"), "w") as f:
                    f.write("%d\n" % vals[0])
            elif header.msg_id == 375:
                with open(os.path.join(args.dir, "fullscreen"), "a") as f:
                    f.write("%d\n" % vals[0])
            elif header.msg_id == 423:  # a question: the first button
                peer.reply(header, [0])
            elif header.msg_id == 425:  # a hint: OK, and show it again
                peer.reply(header, [1, 0])
            elif header.msg_id == 381:
                with open(os.path.join(args.dir, "window.tmp"), "w") as f:
                    f.write("%d\n" % vals[0])
                os.rename(os.path.join(args.dir, "window.tmp"), os.path.join(args.dir, "window"))
                with open(os.path.join(args.dir, "windows"), "a") as f:
                    f.write("%d\n" % vals[0])
    except (qelfer.PeerGone, OSError):
        return


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--ui-fd", type=int)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--display", default="")
    parser.add_argument("--window", type=int, default=0)
    parser.add_argument("--no-shm", action="store_true")
    parser.add_argument("--vga", action="store_true")
    parser.add_argument("--vga-fullscreen", action="store_true")
    parser.add_argument("--config", action="append", default=[])
    parser.add_argument("--string", action="append", default=[])
    args = parser.parse_args(argv)
    path = os.path.join(args.dir, "backing")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.ftruncate(fd, FILE_SIZE)
    os.close(fd)
    if args.ui_fd is not None:
        ui = socket.socket(fileno=args.ui_fd)
        threading.Thread(target=serve_console, args=(ui, args), daemon=True).start()
    sock = socket.socket(fileno=args.fd)
    peer = LocalQEL(sock, path, args)
    peer.initialise()
    return ipc_peer.run_then_close("mks_local_qel", sock, peer.run)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
