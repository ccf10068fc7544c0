"""The QEL process's side of the console's test messages 240-249.

Run as:  python3 ipctest_peer.py --fd N
The peer speaks on the inherited descriptor N as the QEL process (priority 4, above the
console's 2, so its unsafe calls are allowed), sends every test message with the fixture
inputs and checks each answer against the fixture values below, which are written from
the protocol's definition, not taken from our C++ code. It prints "ok <id> <name>" for
each message that came back right and exits 0 when all did, 2 otherwise.

IPCTest_AtomicIn (240) is asynchronous and answers nothing; the console checks its
inputs against the fixture itself and logs the result, which the C++ test reads.
"""

import argparse
import socket
import struct
import sys

import catalog
import qelfer

QEL_PRIORITY = 4


def signed64(v):
    return v - (1 << 64) if v & (1 << 63) else v


# The fixture values.
BYTE = 1
INT = 6
DOUBLE = 0.35
INT64 = signed64(0xdeadbeefd00df00d)  # high word 0xdeadbeef, low word 0xd00df00d
STRING = "single string"
BLOB = struct.pack("<5I", 11, 12, 13, 14, 15)  # 20 bytes
INTS = [18, 19, 20]
# The protocol leaves the three 64-bit integers open; these are the console's.
INT64S = [INT64, 0x100000002, -3]
STRINGS = ["s1", "s2", None]
DOUBLES = [0.45, 1.45, 12.0, 75.5]
BYTES = [1, 0, 1, 1, 1]

# (id, inputs, expected outputs); None for no answer. The mixed messages answer their
# first scalar input (or the first element of their input array) as the last output.
CASES = [
    (240, [BYTE, INT, DOUBLE, INT64, STRING, BLOB], None),
    (241, [], [BYTE, INT, DOUBLE, INT64, STRING, BLOB]),
    (242, [-7, "mixed one", INT64], [DOUBLE, BYTE, BLOB, -7]),
    (243, [2.5, 9, b"xyz"], [INT, INT64, STRING, 2.5]),
    (244, [[3.25, 4.5], [1, 2, 3, 4, 5], b""], [INT, INT64, STRING, 3.25]),
    (245, [-1.75, ["a", None, "c"], 3, b"\x01"], [INTS, INT64S, STRINGS, -1.75]),
    (246, [b"blob", 42, [1, -2, 1 << 40]], [DOUBLES, BYTES, STRING, 42]),
    (247, [-123456], [-123456]),
    (247, [0x7fffffff], [0x7fffffff]),
    (248, [1e300], [1e300]),
    (248, [-0.35], [-0.35]),
    (249, ["round trip"], ["round trip"]),
    (249, [None], [None]),
    (249, [""], [""]),
]


class PeerGone(Exception):
    pass


class QELSide:
    def __init__(self, sock):
        self.sock = sock
        self.seq = 5000

    def _read_exact(self, n):
        chunks = []
        while n:
            chunk = self.sock.recv(n)
            if not chunk:
                raise PeerGone()
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def send(self, msg_id, values):
        part, _ = qelfer.split_format(catalog.CATALOG[msg_id].format)
        seq = self.seq
        self.seq += 1
        self.sock.sendall(qelfer.message(msg_id, seq, qelfer.marshal(part, values),
                                         QEL_PRIORITY))
        return seq

    def call(self, msg_id, values):
        seq = self.send(msg_id, values)
        header = qelfer.Header.unpack(self._read_exact(qelfer.HEADER_SIZE))
        header.check()
        payload = self._read_exact(header.length)
        if not header.is_reply or header.msg_id != msg_id or header.seq != seq:
            raise AssertionError("expected the reply to %d, got %r" % (msg_id, header))
        if header.priority != QEL_PRIORITY:
            raise AssertionError("the reply carries priority %d" % header.priority)
        _, part = qelfer.split_format(catalog.CATALOG[msg_id].format)
        return qelfer.unmarshal(part, payload)


def run(side):
    failures = 0
    for msg_id, inputs, expected in CASES:
        name = catalog.CATALOG[msg_id].name
        if expected is None:
            side.send(msg_id, inputs)
            print("sent %d %s" % (msg_id, name))
            continue
        got = side.call(msg_id, inputs)
        if got == expected:
            print("ok %d %s" % (msg_id, name))
        else:
            print("FAIL %d %s: %r, expected %r" % (msg_id, name, got, expected))
            failures += 1
    return 2 if failures else 0


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    args = parser.parse_args(argv)
    sock = socket.socket(fileno=args.fd)
    try:
        return run(QELSide(sock))
    except (AssertionError, PeerGone, qelfer.QELferError) as e:
        print("ipctest_peer: %r" % e, file=sys.stderr)
        return 2
    finally:
        sock.close()
        sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
