"""A scriptable IPC peer on a stream socket, for tests that exchange real messages with our
C++ IPC layer across processes.

Run as:  python3 ipc_peer.py --fd N SCENARIO
The peer speaks on the inherited descriptor N and plays one scenario. The messages it
knows are the test messages of the transport test (ids 900-912); their formats are part
of the contract between this file and tests/ipc/transport_test.cpp. The exit status tells
the test whether the peer saw what the scenario expects (0) or not (2 and up).
"""

import argparse
import socket
import sys
import time

import qelfer

# id: (format, kind) of the test messages.
MESSAGES = {
    900: (">d>s", qelfer.ASYNC),          # to the C++ side: a post
    901: (">d>s<d<s", qelfer.ASYNC),      # a call answered by the peer: (d + 1, upper(s))
    902: (">d*s>d", qelfer.ASYNC),        # post to the peer; it answers 900 (d + count, joined)
    904: ("<v", qelfer.SAFE_CALL),        # the peer answers an empty reply
    905: (">b<b", qelfer.ASYNC),          # the peer answers the blob reversed
    906: (">d", qelfer.ASYNC),            # async from the peer during a wait
    907: (">d<d", qelfer.SAFE_CALL),      # safe call from the peer: C++ answers d * 2
    908: (">d<d", qelfer.UNSAFE_CALL),    # unsafe call from the peer: C++ answers d + 100
    909: (">b", qelfer.ASYNC),            # a blob to the C++ side
    910: (">d", qelfer.ASYNC),            # only a QEL process may send it
}

PRIORITY = 5  # the peer plays a display program ("MKS") unless a scenario says otherwise


PeerGone = qelfer.PeerGone


class Peer:
    def __init__(self, sock, priority=PRIORITY):
        self.sock = sock
        self.priority = priority
        self.seq = 1000
        self.buffered = []  # requests read while waiting for a reply

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg_id, values, priority=None, seq=None):
        """Sends a request with the input part of the message's format; returns its seq."""
        part, _ = qelfer.split_format(MESSAGES[msg_id][0])
        if seq is None:
            seq = self.seq
            self.seq += 1
        pri = self.priority if priority is None else priority
        self.send_raw(qelfer.message(msg_id, seq, qelfer.marshal(part, values), pri))
        return seq

    def reply(self, header, values):
        _, part = qelfer.split_format(MESSAGES[header.msg_id][0])
        self.send_raw(qelfer.message(header.msg_id, header.seq, qelfer.marshal(part, values),
                                     header.priority, reply=True, timestamp=header.timestamp))

    def read(self):
        """One message: (header, values decoded by the matching part)."""
        header, payload = qelfer.read_message(self.sock)
        inp, out = qelfer.split_format(MESSAGES[header.msg_id][0])
        return header, qelfer.unmarshal(out if header.is_reply else inp, payload)

    def next_request(self):
        if self.buffered:
            return self.buffered.pop(0)
        return self.read()

    def call(self, msg_id, values, priority=None):
        """Sends a request and waits for its reply; requests in between are kept."""
        seq = self.send(msg_id, values, priority)
        while True:
            header, vals = self.read()
            if header.is_reply and header.seq == seq and header.msg_id == msg_id:
                return vals
            if header.is_reply:
                raise AssertionError("unexpected reply %r" % header)
            self.buffered.append((header, vals))

    def answer(self, header, vals):
        """The peer's side of the requests it serves."""
        mid = header.msg_id
        if mid == 901:
            self.reply(header, [vals[0] + 1, None if vals[1] is None else vals[1].upper()])
        elif mid == 902:
            self.send(900, [vals[0] + len(vals[1]),
                            ",".join("<null>" if s is None else s for s in vals[1])])
        elif mid == 904:
            self.reply(header, [])
        elif mid == 905:
            self.reply(header, [vals[0][::-1]])
        else:
            raise AssertionError("no answer for %d" % mid)

    def serve(self):
        """Answers requests until the other side closes."""
        try:
            while True:
                self.answer(*self.next_request())
        except PeerGone:
            return 0


def expect_close(peer, seconds=20):
    """0 when the other side closes the connection within the time, else 3."""
    peer.sock.settimeout(seconds)
    try:
        while True:
            if not peer.sock.recv(4096):
                return 0
    except socket.timeout:
        return 3
    except ConnectionResetError:
        return 0


def scenario_echo(peer):
    return peer.serve()


def scenario_safe_during_wait(peer):
    # The C++ side calls 901 and waits. Before answering, post 906 (which must stay queued
    # there until the wait ends) and make a safe call 907 (which must be answered during
    # the wait); the answer to 901 carries what 907 returned.
    header, vals = peer.next_request()
    if header.msg_id != 901:
        return 4
    peer.send(906, [1])
    doubled = peer.call(907, [21])[0]
    peer.reply(header, [doubled, "after-safe"])
    return peer.serve()


def scenario_unsafe_low(peer):
    # Priority 1 is below the console's 2: the call must be refused and the peer closed.
    peer.send(908, [1], priority=1)
    return expect_close(peer)


def scenario_unsafe_high(peer):
    got = peer.call(908, [1], priority=PRIORITY)[0]
    if got != 101:
        return 5
    return peer.serve()


def scenario_split(peer):
    # Two posts, every byte in its own write, so both header and payload arrive in pieces.
    data = b"".join(
        qelfer.message(900, 1 + i, qelfer.marshal(">d>s", [i, "piece%d" % i]), PRIORITY)
        for i in range(2))
    peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    for i in range(len(data)):
        peer.send_raw(data[i:i + 1])
        time.sleep(0.0005)
    return peer.serve()


def scenario_big(peer):
    # A blob payload of 16385 bytes (4 size bytes + 16381) crosses into the 32 KB class.
    blob = bytes((i * 7) & 0xFF for i in range(16381))
    peer.send(909, [blob])
    return peer.serve()


def scenario_vanish(peer):
    # A header that promises 100 bytes, 10 of them, then gone.
    peer.send_raw(qelfer.message(909, 1, qelfer.marshal(">b", [b"x" * 96]), PRIORITY)[:34])
    return 0


def scenario_stray_reply(peer):
    # A reply that no call waits for, then an ordinary post: the reply is dropped, the
    # connection stays.
    peer.send_raw(qelfer.message(901, 4242, qelfer.marshal("<d<s", [1, "x"]), PRIORITY,
                                 reply=True))
    peer.send(900, [7, "after-stray"])
    return peer.serve()


def scenario_illegal(peer):
    # 910 is for QEL processes only: dropped with a log line; the next post goes through.
    peer.send(910, [1])
    peer.send(900, [8, "after-illegal"])
    return peer.serve()


SCENARIOS = {
    "illegal": scenario_illegal,
    "echo": scenario_echo,
    "safe-during-wait": scenario_safe_during_wait,
    "unsafe-low": scenario_unsafe_low,
    "unsafe-high": scenario_unsafe_high,
    "split": scenario_split,
    "big": scenario_big,
    "vanish": scenario_vanish,
    "stray-reply": scenario_stray_reply,
}


def run_then_close(name, sock, body, errors=(AssertionError, qelfer.QELferError)):
    """Runs a stand-in's body on its socket: a failure it expects is one line on standard
    error and exit status 2; the socket is closed in every case."""
    try:
        return body()
    except errors as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        return 2
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args(argv)
    sock = socket.socket(fileno=args.fd)
    return run_then_close("ipc_peer", sock, lambda: SCENARIOS[args.scenario](Peer(sock)))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
