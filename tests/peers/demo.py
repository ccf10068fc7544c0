"""The demonstration of the whole system on one machine, against a server made of
stand-ins (no real virtual machine, authentication daemon or kernel monitor device):

  the stand-in authentication daemon (authd.py) on a loopback port, which hands the
  console's "ui" connection to the stand-in QEL process of qel_ui.py and every display
  program's "mks" connection to the rendezvous socket of
  halvex-mks -S -g, started by the stand-in QEL process of demo_qel.py, which draws a
  desktop through the SVGA command FIFO; and
  halvex-console user@127.0.0.1:<path> on $DISPLAY, or under a private Xvfb without one.

Run as:  python3 demo.py --prefix INSTALL [--out DIR] [--xvfb] [--wait]
Once the console shows the guest screen it writes DIR/halvex-demo.png (a picture of the
console window) and prints its path. Under a private Xvfb (and without --wait) it then
closes the console and ends every process it started; on the user's display it leaves the
console to the user (log in with the password printed; the window's close ends it all).
Exit status 0 when everything went as it should and every process ended cleanly.
"""

import argparse
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "alice"
VM = "/vm/demo.cfg"
GUEST_W, GUEST_H = 1024, 768
DESKTOP = (0x30, 0x60, 0x80)  # demo_qel.py's desktop colour


class Failure(Exception):
    pass


def wait_for(what, condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp",
                             "-screen", "0", "1280x1024x24"], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    end = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < end:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        proc.kill()
        raise Failure("Xvfb did not start")
    return proc, ":" + number.decode().strip()


def png(path, width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


class Screen:
    """The console's windows as the X server has them (python3-xlib)."""

    def __init__(self, name):
        from Xlib import display, X
        self.X = X
        self.d = display.Display(name)
        self.root = self.d.screen().root

    def console_window(self):
        for w in self.root.query_tree().children:
            try:
                cls = w.get_wm_class()
                if cls and cls[0] == "halvex" and w.get_attributes().map_state == self.X.IsViewable:
                    return w
            except Exception:
                continue
        return None

    def guest_window(self, top):
        """The largest viewable window under the console's whose size is the guest's."""
        stack = [top]
        while stack:
            w = stack.pop()
            try:
                g = w.get_geometry()
                if (g.width, g.height) == (GUEST_W, GUEST_H) and \
                        w.get_attributes().map_state == self.X.IsViewable:
                    return w
                stack.extend(w.query_tree().children)
            except Exception:
                continue
        return None

    def rgb(self, w, x=0, y=0, width=None, height=None):
        g = w.get_geometry()
        width = width or g.width
        height = height or g.height
        image = w.get_image(x, y, width, height, self.X.ZPixmap, 0xFFFFFFFF)
        data = image.data
        out = bytearray(width * height * 3)
        for i in range(width * height):
            b, gr, r = data[i * 4], data[i * 4 + 1], data[i * 4 + 2]
            out[i * 3:i * 3 + 3] = bytes((r, gr, b))
        return width, height, bytes(out)

    def close(self, w):
        from Xlib import protocol
        protocols = self.d.intern_atom("WM_PROTOCOLS")
        delete = self.d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=w, client_type=protocols,
                                             data=(32, [delete, self.X.CurrentTime, 0, 0, 0]))
        w.send_event(event)
        self.d.flush()


def shows_guest(screen, top):
    w = screen.guest_window(top)
    if w is None:
        return None
    _, _, rgb = screen.rgb(w, 0, 0, 8, 8)
    return w if rgb[:3] == bytes(DESKTOP) else None


class Road:
    """Everything the demonstration starts, in order; stop() ends it last first."""

    def __init__(self, prefix, private, guest_args=()):
        self.prefix = prefix
        self.work = tempfile.mkdtemp(prefix="halvex-demo-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(self.home, ".halvex"))
        # The server side's stand-in monitor device is chosen here, in the demo's own HOME.
        with open(os.path.join(self.home, ".halvex", "config"), "w") as f:
            f.write('thread.RMKS = "%s/bin/halvex-mks"\nkurno.standIn = "TRUE"\n' % prefix)
            # Keys as X keycodes of the usual layout, so no keyboard question comes first.
            f.write('xkeymap.useKeycodeMap = "TRUE"\n')
        self.password = secrets.token_urlsafe(9)
        self.procs = []  # (name, Popen)
        self.private = private
        self.guest_args = list(guest_args)
        self.control = os.path.join(self.work, "guest.ctl")

    def start(self):
        display = os.environ.get("DISPLAY")
        if self.private or not display:
            xvfb, display = start_xvfb()
            self.procs.append(("Xvfb", xvfb))
            self.private = True
        self.display = display
        work, py = self.work, sys.executable
        env = dict(os.environ, HOME=self.home, TMPDIR=work, LANG="C", DISPLAY=display)

        qel = subprocess.Popen([py, os.path.join(HERE, "demo_qel.py"), "--mks",
                                os.path.join(self.prefix, "bin", "halvex-mks"), "--dir", work,
                                "--control", self.control] + self.guest_args,
                               env=env, stderr=open(os.path.join(work, "qel.err"), "w"))
        self.procs.append(("stand-in QEL process", qel))
        qel_log = os.path.join(work, "qel.log")

        def ready():
            if qel.poll() is not None:
                raise Failure("the stand-in QEL process ended: see " + qel_log)
            if not os.path.exists(qel_log):
                return None
            for line in open(qel_log):
                if line.startswith("ready "):
                    return line.split(" ", 1)[1].strip()
            return None
        rendezvous = wait_for("the server's display program", ready, 30)

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        authd = subprocess.Popen([py, os.path.join(HERE, "authd.py"), "--listen-fd",
                                  str(listener.fileno()), "--rendezvous", rendezvous, "--qel-ui",
                                  "--user", USER, "--password", self.password, "--app-state", "0=1872",
                                  "--power", "--qel-record", os.path.join(work, "ui.jsonl")],
                                 env=env, pass_fds=(listener.fileno(),),
                                 stderr=open(os.path.join(work, "authd.err"), "w"))
        listener.close()
        self.procs.append(("stand-in authentication daemon", authd))

        target = "%s@127.0.0.1:%s" % (USER, VM)
        command = [os.path.join(self.prefix, "bin", "halvex-console")]
        if self.private:
            # The password goes through an options file, never the argument vector.
            options = os.path.join(work, "console.options")
            fd = os.open(options, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, ("-P %d -p %s %s\n" % (port, self.password, target)).encode())
            os.close(fd)
            command += ["-o", options]
        else:
            command += ["-P", str(port), target]
            print("Log in to the stand-in server as %s with the password %s" % (USER, self.password))
        self.console = subprocess.Popen(command, env=env, stdout=open(os.path.join(work, "console.out"), "w"),
                                        stderr=subprocess.STDOUT)
        self.procs.append(("halvex-console", self.console))
        self.screen = Screen(display)

    def wait_guest(self, seconds):
        """The console's top-level window once it shows the guest's desktop."""
        def guest_shown():
            if self.console.poll() is not None:
                raise Failure("halvex-console ended with status %d" % self.console.returncode)
            top = self.screen.console_window()
            return top if top is not None and shows_guest(self.screen, top) else None
        return wait_for("the guest screen in the console", guest_shown, seconds)

    def guest(self, line):
        """One control line to the stand-in QEL process; its answer."""
        with socket.socket(socket.AF_UNIX) as c:
            c.connect(self.control)
            c.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = c.recv(64)
                if not chunk:
                    break
                answer += chunk
        return answer.decode().strip()

    def tell_keys(self):
        """What the guest was typed, as the stand-in QEL process logged it."""
        try:
            keys = [l.split()[1:] for l in open(os.path.join(self.work, "qel.log")) if l.startswith("key ")]
        except OSError:
            return
        if keys:
            print("The guest received the scan codes (code, 1 press / 0 release): " +
                  " ".join("%s/%s" % (code, down) for code, down in keys))

    def stop(self, status):
        status = stop_all(self.procs, status)
        if status == 0:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("demo: logs in %s" % self.work, file=sys.stderr)
        return status


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--out", default=os.getcwd())
    parser.add_argument("--xvfb", action="store_true", help="a private Xvfb even with $DISPLAY")
    parser.add_argument("--wait", action="store_true", help="leave the console to the user")
    args = parser.parse_args(argv)
    road = Road(os.path.abspath(args.prefix), args.xvfb)
    status = 1
    try:
        road.start()
        top = road.wait_guest(60 if road.private else 300)
        time.sleep(0.3)  # one more frame of the moving box
        os.makedirs(args.out, exist_ok=True)
        shot = os.path.join(os.path.abspath(args.out), "halvex-demo.png")
        png(shot, *road.screen.rgb(top))
        print(shot)
        sys.stdout.flush()
        if road.private and not args.wait:
            road.screen.close(top)
        code = road.console.wait(None if args.wait or not road.private else 30)
        if code != 0:
            raise Failure("halvex-console ended with status %d" % code)
        status = 0
    except (Failure, subprocess.TimeoutExpired) as e:
        print("demo: %s" % e, file=sys.stderr)
    except KeyboardInterrupt:
        status = 0
    finally:
        road.tell_keys()
        status = road.stop(status)
    return status


def stop_all(procs, status):
    """Ends what we started, last first; a stand-in QEL process that does not end its
    display program cleanly makes the demo fail."""
    for name, proc in reversed(procs):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
            print("demo: %s had to be killed" % name, file=sys.stderr)
            status = 1
        if name == "stand-in QEL process" and code != 0:
            print("demo: the server's display program did not end cleanly", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
