"""A stand-in for the authentication daemon halvex-authd, for the login client's tests.

Run as one of:
  python3 authd.py --listen-fd N [options]   accept one TCP connection on listening socket N
  python3 authd.py --fd N [options]          speak on an already connected descriptor N
                                              (the local daemon: the client's socket pair)
Options: --mode MODE (see MODES), --mks-scenario NAME --mks-out DIR (after the connect
the socket goes to the stand-in remote display server of mks_server.py), --rendezvous PATH
(with --listen-fd: every connection, each after its CONNECT handed to that rendezvous socket
with the user name, as the daemon hands "mks" connections to a display program), --record FILE
(every line in both directions, as
"C: " for what the client sent and "S: " for what we sent, each followed by the line's
bytes in Python repr), --user NAME, --password TEXT, --local (after "200 Connect " fork:
the child speaks IPC on the socket, the parent ends, as a local daemon that has handed
the connection on does).

The protocol is written here from its definition: CR LF lines; replies are three digits
and a blank (last line) or "-" (more follow), or continuation lines of four blanks; the
banner is "220 Halvex Authentication Daemon Version 0.06"; USER, XPAS (Base64 of the
password padded with zero bytes to a multiple of 3 and XORed with the key stream), then
CONNECT <config> <socket>. After "200 Connect " the socket is handed to the IPC peer of
ipc_peer.py, which answers the test messages (901: d + 1 and the string in capitals);
with --qel-ui a CONNECT for the socket "ui" is handed to the QEL process of qel_ui.py
instead, which plays what the console meets there (its options: qel_ui.add_arguments).
"""

import argparse
import base64
import os
import signal
import socket
import sys
import time

import ipc_peer
import qel_ui
import qelfer

BANNER = "220 Halvex Authentication Daemon Version "
# The scramble shared with the client: our installation's defaults of the settings
# "ostrakine.scrambleKey" and "ostrakine.scrambleAddend".
KEY = b"Halvexus"
ADDEND = 0x5D

MODES = {
    "ok": "logs in alice with the right password and connects",
    "version": "a banner with version 0.05",
    "530": "refuses every login",
    "550": "refuses CONNECT with 550",
    "551": "answers CONNECT with 551",
    "200-other": "answers CONNECT with 200 that is not \"200 Connect \"",
    "bare-lf": "ends the banner with a bare line feed",
    "long-line": "a banner line of 1024 bytes, CR LF included",
    "line-1023": "a banner line of 1023 bytes, CR LF included (still allowed)",
    "malformed": "a banner line that is not a reply line",
    "multiline": "answers USER with a three-line 230 reply (no password asked)",
    "endless": "answers USER with a multi-line reply that never ends",
    "000": "answers USER with a reply whose code is 000",
    "silent": "accepts and never says a word",
    "slow-connect": "answers CONNECT only after 1.5 s, as while it starts the VM's process",
    "close": "closes the connection after the banner",
    "global": "a GLOBAL connection whose server answers IPC_Version with 28",
    "global-old": "a GLOBAL connection whose server answers IPC_Version with 27",
    "global-lost": "a GLOBAL connection whose server hangs up after IPC_Version",
}

# The server daemon's part after "200 Connect ": the IPC layer's own messages.
IPC_VERSION = 3      # safe call "<d"
IPC_FAREWELL = 4     # no arguments and no reply
SERVER_PRIORITY = 3


def unscramble(text):
    data = base64.b64decode(text, validate=True)
    plain = bytes(b ^ ((KEY[i % 8] + ADDEND) & 0xFF) for i, b in enumerate(data))
    return plain.rstrip(b"\0").decode("latin-1")


class Conn:
    def __init__(self, sock, record):
        self.sock = sock
        self.record = record
        self.pending = b""

    def log(self, who, data):
        if self.record:
            with open(self.record, "a") as f:
                f.write("%s: %r\n" % (who, data))

    def send_raw(self, data):
        self.log("S", data)
        self.sock.sendall(data)

    def say(self, *lines):
        for line in lines:
            self.send_raw(line.encode("latin-1") + b"\r\n")

    def line(self):
        """One line of the client without CR LF, or None at end of file. Reads a byte at a
        time so nothing of the IPC stream that follows is taken."""
        data = b""
        while not data.endswith(b"\n"):
            b = self.sock.recv(1)
            if not b:
                return None
            data += b
        self.log("C", data)
        if not data.endswith(b"\r\n"):
            raise ValueError("client line without CR LF: %r" % data)
        return data[:-2].decode("latin-1")


def serve(conn, args):
    mode = args.mode
    if mode == "silent":
        conn.sock.recv(1)  # until the client gives up
        return 0
    if mode == "version":
        conn.say(BANNER + "0.05")
    elif mode == "bare-lf":
        conn.send_raw((BANNER + "0.06\n").encode())
    elif mode in ("long-line", "line-1023"):
        text = BANNER + "0.06 "
        total = 1024 if mode == "long-line" else 1023
        conn.say(text + "x" * (total - 2 - len(text)))
    elif mode == "malformed":
        conn.say("22O Halvex")
    else:
        conn.say(BANNER + "0.06")
    if mode == "close":
        return 0

    logged_in = args.no_user
    user = None
    while True:
        line = conn.line()
        if line is None:
            return 0
        verb, _, rest = line.partition(" ")
        if verb == "USER":
            if mode == "multiline":
                conn.say("230-Welcome", "    to the stand-in", "230 Logged in")
                logged_in = True
            elif mode == "000":
                conn.say("000 Fine")
            elif mode == "endless":
                try:
                    while True:
                        conn.say("230-more to come")
                except OSError:
                    return 0
            else:
                user = rest
                conn.say("331 Password required for %s" % rest)
        elif verb == "XPAS":
            if mode == "530" or user != args.user or unscramble(rest) != args.password:
                conn.say("530 Login incorrect")
            else:
                logged_in = True
                conn.say("230 User %s logged in" % user)
        elif verb in ("CONNECT", "CONNECT_NOSTART"):
            if not logged_in:
                conn.say("530 Please login with USER and XPAS")
            elif mode == "550":
                conn.say("550 Permission denied for %s" % rest)
            elif mode == "551":
                conn.say("551 No such virtual machine: %s" % rest)
            elif mode == "200-other":
                conn.say("200 OK")
            else:
                if mode == "slow-connect":
                    time.sleep(1.5)
                conn.say("200 Connect " + rest)
                return hand_over(conn, args, rest.rpartition(" ")[2])
        elif verb == "GLOBAL":
            if not logged_in:
                conn.say("530 Please login with USER and XPAS")
            elif mode == "550":
                conn.say("550 Permission denied for %s" % rest)
            elif mode.startswith("global"):
                conn.say("200 Connect " + rest)
                return serve_server(conn.sock, 27 if mode == "global-old" else 28,
                                    mode == "global-lost")
            else:
                conn.say("500 No GLOBAL here")
        else:
            conn.say("500 Unknown command")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_server(sock, version, hang_up):
    """Answers IPC_Version and takes IPC_Farewell until the client closes."""
    while True:
        raw = read_exact(sock, qelfer.HEADER_SIZE)
        if raw is None:
            return 0
        header = qelfer.Header.unpack(raw)
        header.check()
        if read_exact(sock, header.length) is None:
            return 0
        if header.is_reply:
            continue
        if header.msg_id == IPC_VERSION:
            sock.sendall(qelfer.message(IPC_VERSION, header.seq, qelfer.marshal("<d", [version]),
                                        SERVER_PRIORITY, reply=True, timestamp=header.timestamp))
            if hang_up:
                time.sleep(0.2)  # let the client take the answer before the line drops
                return 0
        elif header.msg_id == IPC_FAREWELL:
            pass  # asynchronous in effect: its format has no outputs, so nobody waits
        else:
            raise ValueError("server: unexpected message %d" % header.msg_id)


def hand_over(conn, args, socket_name):
    if args.qel_ui and socket_name == "ui":
        if args.local and os.fork() != 0:
            os._exit(0)
        return qel_ui.QELUI(conn.sock, args).serve()
    if args.rendezvous:
        # As the daemon does for the socket name "mks": the connection goes on to the
        # display program's rendezvous socket with the user name, and we are done with it.
        from rendezvous_client import hand_over as pass_descriptor
        pass_descriptor(args.rendezvous, conn.sock, args.user.encode() + b"\0")
        return 0
    if args.mks_scenario:
        # The server side of a remote display program's connection.
        import mks_server
        return mks_server.run(conn.sock, args.mks_scenario, args.mks_out)
    if args.local:
        # The parent ends at once, as a local daemon does once it has passed the
        # connection on; the child plays the QEL process.
        if os.fork() != 0:
            os._exit(0)
    return ipc_peer.Peer(conn.sock).serve()


def serve_many(listener, args):
    """One child a connection, until we are told to end."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    while True:
        sock, _ = listener.accept()
        if os.fork() == 0:
            listener.close()
            os._exit(ipc_peer.run_then_close("authd", sock, lambda: serve(Conn(sock, None), args),
                                             errors=(OSError, ValueError)))
        sock.close()


def main(argv):
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--listen-fd", type=int)
    where.add_argument("--fd", type=int)
    parser.add_argument("--mode", choices=sorted(MODES), default="ok")
    parser.add_argument("--record")
    parser.add_argument("--user", default="alice")
    parser.add_argument("--password", default="s3cret!")
    parser.add_argument("--local", action="store_true")
    parser.add_argument("--no-user", action="store_true", help="started with -n: no login")
    parser.add_argument("--mks-scenario", help="after the connect, play the remote display "
                        "server of mks_server.py with this scenario")
    parser.add_argument("--mks-out", help="the scenario's output directory")
    parser.add_argument("--rendezvous", help="serve every connection that comes to the "
                        "listener, each handed after its CONNECT to this rendezvous socket")
    parser.add_argument("--qel-ui", action="store_true",
                        help="play the QEL process after CONNECT <config> ui")
    qel_ui.add_arguments(parser)
    args = parser.parse_args(argv)
    if args.rendezvous and args.listen_fd is not None:
        return serve_many(socket.socket(fileno=args.listen_fd), args)
    if args.listen_fd is not None:
        listener = socket.socket(fileno=args.listen_fd)
        sock, _ = listener.accept()
        listener.close()
    else:
        sock = socket.socket(fileno=args.fd)
    return ipc_peer.run_then_close("authd", sock, lambda: serve(Conn(sock, args.record), args),
                                   errors=(OSError, ValueError))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
