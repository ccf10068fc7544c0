"""A stand-in for the disk server of "ndp://" network disks, for the client's tests.

Run as:
  python3 ndp_server.py --listen-fds C D [--log FILE] [--capacity SECTORS]
C and D are listening TCP sockets on 127.0.0.1, on a port and the port after it. Each
client connects to C (requests) and then to D (replies and bulk data); every such pair
is served in its own thread until the client closes it.

The protocol is written here from its definition. All integers are little-endian.
A request starts with u32 length, u16 opcode, u16 version 1, u32 handle (all but open);
the open (28) is 1064 bytes: the server path NUL-padded to 1024 bytes at 8, flag bytes
at 1032, the mode at 1036, the shared state at 1040. A reply is 16 bytes: 8 bytes we
leave 0, i32 result, i32 errno. An open answers, per node of the chain, a reply with a
non-zero result and a 156-byte node image, and ends with a reply whose result is 0.

Disks live in memory, one per server path, made at their first open: SECTORS sectors
(default 4096) whose byte i of sector s is (seed + 7 s + i) & 0xFF, where seed is the
sum of the path's bytes & 0xFF. A path "/plain/..." is a plain disk (kind 2), anything
else a copy-on-write disk (kind 3); "/chain3/..." describes the disk and two below it.
A path "/m/MODE/..." makes the server misbehave as MODES says. --log gets one line per
request: "<opcode> <first> <count> <path>".
"""

import argparse
import socket
import struct
import sys
import threading
import time

OP_READ, OP_WRITE, OP_CLOSE, OP_FLUSH, OP_UNLINK, OP_GETINFO, OP_QUERY, OP_OPEN, OP_RELEASE = (
    17, 19, 23, 24, 25, 26, 27, 28, 29)
SUCCESS, RANGE_REFUSED, WRITE_FAILED = 1975, 1978, 1982
SECTOR = 512
IMAGE_SIZE = 156
INFO_SIZE = 17644

MODES = {
    "drop-read": "a read sends half its data, then the connection closes",
    "short-read": "a read sends half its data, then nothing more",
    "long-read": "a read's reply is followed by 7 bytes nobody asked for",
    "bad-result": "a read's reply carries 4242, which is no disk result",
    "chatter": "a read's reply comes with a byte on the request connection",
    "silent": "the open is answered, then nothing",
    "silent-open": "the open is never answered",
    "endless-chain": "the open describes 1000 disks",
    "handle0": "the first node image has handle 0",
    "sector2048": "the node image claims 2048-byte sectors",
    "no-node": "the open ends its chain at once",
    "info-extents": "the information claims a plain disk of 99 extents",
    "info-kind": "the information claims a CD-ROM",
    "info-nonul": "the information's file name has no NUL",
    "drop-write": "a write's data is taken, then the connection closes",
    "fail-write": "a write is refused (1982) and not applied",
}

disks = {}
disks_lock = threading.Lock()
log_lock = threading.Lock()
log_file = None
default_capacity = 4096


def pattern(path, capacity):
    seed = sum(path.encode()) & 0xFF
    data = bytearray(capacity * SECTOR)
    row = bytes((seed + i) & 0xFF for i in range(SECTOR + 7 * 256))
    for s in range(capacity):
        start = (7 * s) % 256
        data[s * SECTOR:(s + 1) * SECTOR] = row[start:start + SECTOR]
    return data


def log(opcode, first, count, path):
    if log_file is None:
        return
    with log_lock:
        log_file.write("%d %d %d %s\n" % (opcode, first, count, path))
        log_file.flush()


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def reply(data, result, err=0):
    data.sendall(bytes(8) + struct.pack("<iI", result, err))


def node_image(kind, capacity, handle, sector_size=SECTOR):
    cylinders, heads, sectors = max(1, capacity // (16 * 63)), 16, 63
    image = struct.pack("<II4IB3xII", kind, 0, 0, 0, 0, 0, 1, 0, capacity)
    image += struct.pack("<II3I3II", sector_size, 9 if sector_size == SECTOR else 11,
                         cylinders, heads, sectors, cylinders, heads, sectors, 0)
    image += bytes(5) + bytes(3)
    image += struct.pack("<III", 0, 0, handle) + bytes(4) + bytes(56) + bytes(4)
    assert len(image) == IMAGE_SIZE, len(image)
    return image


def text(value, width, nul=True):
    raw = value.encode()[:width - 1]
    return raw + bytes(width - len(raw)) if nul else (raw * width)[:width].ljust(width, b"x")


def info_image(path, kind, capacity, mode):
    image = bytearray(INFO_SIZE)
    image[0:1024] = text(path, 1024, nul=(mode != "info-nonul"))
    struct.pack_into("<IIIII", image, 1024, capacity, capacity // (16 * 63), 16, 63, 5)
    image[1044:1047] = bytes([0, 1, 0])
    if mode == "info-kind":
        kind = 4
    if mode == "info-extents":
        kind = 2
    struct.pack_into("<I", image, 1048, kind)
    if kind == 2:
        count = 99 if mode == "info-extents" else 1
        struct.pack_into("<I", image, 1052, count)
        image[1056:1056 + 1024] = text("/srv/extent1.dat", 1024)
        struct.pack_into("<III", image, 1056 + 1024, 0, capacity, capacity)
    elif kind == 3:
        struct.pack_into("<II", image, 2076, capacity // 2, capacity // 4)
        image[2084:2084 + 1024] = text("node-" + path, 1024)
        image[3108:3108 + 64] = text("stand-in disk", 64)
    image[17632:17640] = text("ide", 8)
    struct.pack_into("<I", image, 17640, 1)
    return bytes(image)


def path_mode(path):
    parts = path.split("/")
    if len(parts) > 2 and parts[1] == "m":
        return parts[2]
    return ""


def serve(control, data):
    path, mode, disk, kind = None, "", None, 3
    try:
        while True:
            head = recv_exact(control, 8)
            length, opcode, version = struct.unpack("<IHH", head)
            if length < 12 or length > 2048:
                return
            body = recv_exact(control, length - 8)
            if opcode == OP_OPEN:
                path = body[:1024].split(b"\0", 1)[0].decode()
                mode = path_mode(path)
                log(opcode, 0, 0, path)
                if mode == "silent-open":
                    time.sleep(3600)
                with disks_lock:
                    if path not in disks:
                        disks[path] = pattern(path, default_capacity)
                    disk = disks[path]
                kind = 2 if path.startswith("/plain/") else 3
                capacity = len(disk) // SECTOR
                if mode == "no-node":
                    images = []
                elif mode == "endless-chain":
                    images = [node_image(kind, capacity, 9)] * 1000
                else:
                    depth = 3 if path.startswith("/chain3/") else 1
                    images = [node_image(kind, capacity, 0 if mode == "handle0" else 7,
                                         2048 if mode == "sector2048" else SECTOR)]
                    images += [node_image(3, capacity // (i + 2), 0) for i in range(depth - 1)]
                for image in images:
                    reply(data, 1)
                    data.sendall(image)
                reply(data, 0)
                continue
            if mode == "silent":
                time.sleep(3600)
            handle = struct.unpack("<I", body[:4])[0]
            args = body[4:]
            capacity = len(disk) // SECTOR
            if opcode in (OP_READ, OP_WRITE):
                first, count = struct.unpack("<II", args[:8])
                log(opcode, first, count, path)
                inside = first + count <= capacity
                if opcode == OP_READ:
                    chunk = bytes(disk[first * SECTOR:(first + count) * SECTOR]) if inside else bytes(count * SECTOR)
                    if mode in ("drop-read", "short-read"):
                        data.sendall(chunk[:len(chunk) // 2])
                        if mode == "drop-read":
                            return
                        time.sleep(3600)
                    if mode == "chatter":
                        control.sendall(b"!")
                    result = 4242 if mode == "bad-result" else (SUCCESS if inside else RANGE_REFUSED)
                    surplus = b"surplus" if mode == "long-read" else b""
                    data.sendall(chunk + bytes(8) + struct.pack("<iI", result, 0) + surplus)
                else:
                    chunk = recv_exact(data, count * SECTOR)
                    if mode == "drop-write":
                        return
                    if mode == "fail-write":
                        reply(data, WRITE_FAILED, 28)
                        continue
                    if inside:
                        disk[first * SECTOR:(first + count) * SECTOR] = chunk
                    reply(data, SUCCESS if inside else RANGE_REFUSED)
                continue
            log(opcode, 0, 0, path)
            if opcode == OP_GETINFO:
                data.sendall(info_image(path, kind, capacity, mode))
                reply(data, SUCCESS)
            elif opcode == OP_CLOSE:
                reply(data, SUCCESS)
                return
            elif opcode == OP_UNLINK:
                with disks_lock:
                    disks.pop(path, None)
                reply(data, 1)
                return
            elif opcode in (OP_FLUSH, OP_RELEASE):
                reply(data, SUCCESS)
            elif opcode == OP_QUERY:
                reply(data, 1)
            else:
                reply(data, RANGE_REFUSED)
    except (EOFError, OSError):
        pass
    finally:
        for s in (control, data):
            try:
                s.close()
            except OSError:
                pass


def main():
    global log_file, default_capacity
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen-fds", nargs=2, type=int, required=True)
    parser.add_argument("--log")
    parser.add_argument("--capacity", type=int, default=4096)
    args = parser.parse_args()
    default_capacity = args.capacity
    if args.log:
        log_file = open(args.log, "a")
    control_listener = socket.socket(fileno=args.listen_fds[0])
    data_listener = socket.socket(fileno=args.listen_fds[1])
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        control, _ = control_listener.accept()
        data, _ = data_listener.accept()
        for s in (control, data):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(control, data), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
