"""A stand-in X server that speaks just enough of the core protocol for Xlib to connect,
and plays the XiGFullScreen, XFree86-Misc and XFree86-DGA extensions of a full-screen
server: it answers their requests as the protocol says (and, on request, with hostile
replies) and writes every extension request it receives, in hex, one per line, to a
log, so a test can compare the bytes that reached the wire.

Usage: xfs_xserver.py LOGFILE READYFILE. It listens on 127.0.0.1 at 6000 + N for the
first free display number N of 50-999, writes N to READYFILE, serves one client and
exits when it disconnects.
"""
import socket
import struct
import sys

XIG_MAJOR, MISC_MAJOR, DGA_MAJOR = 140, 141, 142
EXTENSIONS = {b"XiGFullScreen": XIG_MAJOR, b"XFree86-Misc": MISC_MAJOR, b"XFree86-DGA": DGA_MAJOR}
ROOT, COLORMAP, VISUAL = 0x100, 0x101, 0x21


def pad(n):
    return (4 - n % 4) % 4


def setup_reply():
    vendor = b"Stand-in"
    formats = struct.pack("<BBB5x", 24, 32, 32)
    visual = struct.pack("<IBBHIII4x", VISUAL, 4, 8, 256, 0xFF0000, 0xFF00, 0xFF)
    depth = struct.pack("<BxH4x", 24, 1) + visual
    screen = struct.pack("<IIIIIHHHHHHIBBBB", ROOT, COLORMAP, 0xFFFFFF, 0, 0, 640, 480, 170, 127, 1, 1,
                         VISUAL, 0, 0, 24, 1) + depth
    body = struct.pack("<IIIIHHBBBBBBBB4x", 1, 0x200000, 0x1FFFFF, 0, len(vendor), 0xFFFF, 1, 1, 0, 0, 32, 32,
                       8, 255)
    body += vendor + b"\0" * pad(len(vendor)) + formats + screen
    return struct.pack("<BxHHH", 1, 11, 0, len(body) // 4) + body


def reply(seq, data=b"", byte1=0, extra=b""):
    """A reply: 32 bytes whose bytes 8-31 begin with data, then extra."""
    head = data + b"\0" * (24 - len(data))
    return struct.pack("<BBHI", 1, byte1, seq & 0xFFFF, len(extra) // 4) + head + extra


def mode_record(width, height, bpp, kind, depth):
    record = bytearray(60)
    struct.pack_into("<hhhh", record, 12, width, height, width, height)
    struct.pack_into("<I", record, 28, width * bpp // 8)
    record[32], record[33] = bpp, kind
    struct.pack_into("<I", record, 44, 1 << depth)
    struct.pack_into("<II", record, 52, 0xD0000000, 4096)
    return bytes(record)


class Server:
    def __init__(self, conn, log):
        self.conn, self.log = conn, log
        self.seq = 0
        self.modes_asked = 0

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def send(self, data):
        self.conn.sendall(data)

    def handshake(self):
        head = self.read(12)
        name_len, data_len = struct.unpack("<HH", head[6:10])
        self.read(name_len + pad(name_len) + data_len + pad(data_len))
        self.send(setup_reply())

    def extension(self, major, request):
        self.log.write(request.hex() + "\n")
        self.log.flush()
        minor = request[1]
        if major == XIG_MAJOR:
            self.xig(minor, request)
        elif major == MISC_MAJOR:
            self.misc(minor, request)
        # The two DGA requests have no reply.

    def xig(self, minor, request):
        if minor == 1:
            self.send(reply(self.seq, struct.pack("<HH", 1, 2)))
        elif minor == 2:
            self.modes_asked += 1
            if self.modes_asked == 1:
                records = mode_record(640, 480, 32, 2, 24) + mode_record(800, 600, 8, 1, 8)
                # Data beyond the counted records: it means nothing and must be skipped.
                self.send(reply(self.seq, struct.pack("<I", 2), extra=records + b"\xEE" * 8))
            elif self.modes_asked == 2:
                # A count far beyond the data.
                self.send(reply(self.seq, struct.pack("<I", 99999), extra=mode_record(640, 480, 32, 2, 24)))
            else:
                # More data than any real list: the client must read past it, not into it.
                self.send(reply(self.seq, struct.pack("<I", 1), extra=b"\0" * 80000))
        elif minor == 3:
            self.send(reply(self.seq, struct.pack("<I", 0x1234), byte1=1))
        elif minor == 5:
            index = struct.unpack("<I", request[8:12])[0]
            self.send(reply(self.seq, byte1=1 if index == 0 else 0))
        elif minor == 6:
            self.send(reply(self.seq))

    def misc(self, minor, request):
        if minor == 0:
            self.send(reply(self.seq, struct.pack("<HH", 0, 4)))
        elif minor == 3:
            name = b"/dev/input/mice"
            fields = struct.pack("<IIIIIBBxxIII", 6, 1200, 100, 400, 3, 1, 0, 50, 0x21, len(name))
            self.send(reply(self.seq, fields[:24], extra=fields[24:] + name + b"\0" * pad(len(name))))

    def core(self, opcode, request):
        if opcode == 98:  # QueryExtension
            length = struct.unpack("<H", request[4:6])[0]
            name = request[8:8 + length]
            major = EXTENSIONS.get(name, 0)
            self.send(reply(self.seq, struct.pack("<BBBB", 1 if major else 0, major, 0, 0)))
        elif opcode == 20:  # GetProperty: nothing there
            self.send(reply(self.seq))
        elif opcode == 43:  # GetInputFocus, what XSync asks
            self.send(reply(self.seq, struct.pack("<I", ROOT), byte1=1))
        elif opcode == 56:  # ChangeGC: logged, so a test sees it come before a request that uses the GC
            self.log.write("changegc\n")
            self.log.flush()
        elif opcode in (55, 60):  # CreateGC, FreeGC
            pass
        else:
            sys.stderr.write("xfs_xserver: request %d not served\n" % opcode)

    def serve(self):
        self.handshake()
        while True:
            head = self.read(4)
            length = struct.unpack("<H", head[2:4])[0]
            request = head + self.read(length * 4 - 4)
            self.seq += 1
            if request[0] >= 128:
                self.extension(request[0], request)
            else:
                self.core(request[0], request)


def main():
    log_path, ready_path = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    for number in range(50, 1000):
        try:
            listener.bind(("127.0.0.1", 6000 + number))
            break
        except OSError:
            continue
    else:
        sys.exit(1)
    listener.listen(1)
    with open(ready_path + ".tmp", "w") as ready:
        ready.write(str(number))
    import os
    os.rename(ready_path + ".tmp", ready_path)
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.settimeout(30)
    with open(log_path, "w") as log:
        try:
            Server(conn, log).serve()
        except (EOFError, ConnectionError, socket.timeout):
            pass


if __name__ == "__main__":
    main()
