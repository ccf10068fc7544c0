"""A stand-in console for the remote display program: it creates the "vm" window on an X
display, starts `halvex-mks -R` with its end of a socket pair on descriptor 130, and
plays the console's side of the messages the display program sends it.

Run as:
  python3 mks_console.py --mks PATH --display :N --width W --height H --port P --out DIR
                         [--log FILE] [--config PATH] [--user NAME] [--password TEXT]

It answers GuiHost_GetDisplayParams (353) with the display, the window and the window as
clip, GuiMain_GetConnectionInfo (411) with the login data, the message posts (420), the
questions (423) and hints (425), and records every message and event in DIR/console.log:
"window 0x..", "mks pid N", "recv <id> [values]", "mks exit <status>"; the display
program's standard output and error go to DIR/mks.out. On SIGUSR1 it sends
MKSKB_SendControlAltDelete (299) with the keypad flag 0 ("sent 299"). On SIGTERM it
sends MKSMain_DoExit (283), waits for the display program to end and records how it
ended. Written from the message catalog's formats alone.
"""

import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import time

from Xlib import X, display as xdisplay

import qelfer

PRIORITY = 2  # the console ("UI")

FORMATS = {
    353: "<s<d<d<v",
    378: "",
    381: ">d",
    410: "",
    411: "<s<s<s<s<d<v",
    420: ">d>s>s<v",
    423: "*s>d>s<d",
    425: ">s>d<a<d",
    283: "",
    375: ">d",
    376: ">d>d",
    357: ">s>d>d",
    358: ">d>d",
    299: ">d",
}

stop = False
ctrl_alt_del = False


def on_term(signum, frame):
    global stop
    stop = True


def on_usr1(signum, frame):
    global ctrl_alt_del
    ctrl_alt_del = True


class Console:
    def __init__(self, args):
        self.args = args
        self.log_path = os.path.join(args.out, "console.log")
        self.seq = 100

    def log(self, line):
        with open(self.log_path, "a") as f:
            f.write(line + "\n")

    def send(self, sock, msg_id, values):
        part, _ = qelfer.split_format(FORMATS[msg_id])
        sock.sendall(qelfer.message(msg_id, self.seq, qelfer.marshal(part, values), PRIORITY))
        self.seq += 1

    def reply(self, sock, header, values):
        _, part = qelfer.split_format(FORMATS[header.msg_id])
        sock.sendall(qelfer.message(header.msg_id, header.seq, qelfer.marshal(part, values),
                                    header.priority, reply=True, timestamp=header.timestamp))

    def handle(self, sock, header, payload, window):
        mid = header.msg_id
        if mid not in FORMATS:
            self.log("recv %d" % mid)
            return
        inp, _ = qelfer.split_format(FORMATS[mid])
        values = qelfer.unmarshal(inp, payload)
        self.log("recv %d %r" % (mid, values) if values else "recv %d" % mid)
        a = self.args
        if mid == 353:
            self.reply(sock, header, [a.display, window, window])
        elif mid == 411:
            self.reply(sock, header, [a.user, "127.0.0.1", a.password, a.config, a.port])
        elif mid == 420:
            self.reply(sock, header, [])
        elif mid == 423:
            self.reply(sock, header, [0])
        elif mid == 425:
            self.reply(sock, header, [1, 0])


def main(argv):
    global ctrl_alt_del
    parser = argparse.ArgumentParser()
    parser.add_argument("--mks", required=True)
    parser.add_argument("--display", required=True)
    parser.add_argument("--width", type=int, default=200)
    parser.add_argument("--height", type=int, default=150)
    parser.add_argument("--x", type=int, default=0, help="where the window goes on the screen")
    parser.add_argument("--y", type=int, default=0)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--log")
    parser.add_argument("--config", default="/vm/guest.cfg")
    parser.add_argument("--user", default="alice")
    parser.add_argument("--password", default="s3cret!")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGUSR1, on_usr1)
    console = Console(args)

    d = xdisplay.Display(args.display)
    screen = d.screen()
    win = screen.root.create_window(args.x, args.y, args.width, args.height, 0, screen.root_depth,
                                    X.InputOutput, X.CopyFromParent,
                                    background_pixel=screen.black_pixel)
    win.set_wm_name("vm")
    win.map()
    d.sync()
    console.log("window 0x%x" % win.id)

    ours, theirs = socket.socketpair()
    os.dup2(theirs.fileno(), 130, inheritable=True)
    theirs.close()
    command = [args.mks, "-R"] + (["-L", args.log] if args.log else [])
    env = dict(os.environ, DISPLAY=args.display)
    with open(os.path.join(args.out, "mks.out"), "ab") as output:
        child = subprocess.Popen(command, pass_fds=(130,), env=env, stdout=output,
                                 stderr=subprocess.STDOUT)
    os.close(130)
    console.log("mks pid %d" % child.pid)

    sock = ours
    exit_sent = False
    deadline = None
    while True:
        status = child.poll()
        if status is not None:
            console.log("mks exit %d" % status)
            break
        if ctrl_alt_del:
            ctrl_alt_del = False
            console.send(sock, 299, [0])
            console.log("sent 299")
        if stop and not exit_sent:
            try:
                console.send(sock, 283, [])
            except OSError:
                pass
            exit_sent = True
            deadline = time.monotonic() + 15
        if deadline is not None and time.monotonic() > deadline:
            child.kill()
            console.log("mks killed")
            child.wait()
            break
        ready, _, _ = select.select([sock], [], [], 0.05)
        if not ready:
            continue
        try:
            header, payload = qelfer.read_message(sock)
        except qelfer.PeerGone:
            status = child.wait(timeout=15)
            console.log("mks exit %d" % status)
            break
        console.handle(sock, header, payload, win.id)
    # Stay until told to go, so the test reads what is left on the window.
    while not stop:
        time.sleep(0.05)
    sock.close()
    try:
        win.destroy()
        d.close()
    except Exception:  # the X server may be gone first
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
