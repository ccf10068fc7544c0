"""A client of a rendezvous socket, written from the protocol alone: it plays the party
that hands a listener an already connected descriptor, then speaks IPC on that
descriptor as the new peer.

Run as:  python3 rendezvous_client.py --socket PATH --preamble HEX [--out FILE]

It makes a TCP connection to itself on 127.0.0.1, connects to the rendezvous socket,
sends one byte carrying one end of the TCP connection (SOL_SOCKET / SCM_RIGHTS), then the
preamble bytes (given in hex: "user\\0[second\\0]"), and hangs up. On the end it kept it
asks the listener IPC_CallerID (271, "<d") and IPC_GetThreadIDUsername (273, ">d<s")
with that id, and writes "callerId=<n>" and "userName=<s or (null)>" lines to FILE (or
standard output). Exit status 0 when both calls were answered, 2 and up otherwise.
"""

import argparse
import array
import socket
import sys

import qelfer

CALLER_ID = 271
GET_USERNAME = 273
FORMATS = {CALLER_ID: "<d", GET_USERNAME: ">d<s"}
PRIORITY = 5  # a display program


def call(sock, msg_id, values, seq):
    """Sends a request and returns the values of its reply; other messages are skipped."""
    inp, out = qelfer.split_format(FORMATS[msg_id])
    sock.sendall(qelfer.message(msg_id, seq, qelfer.marshal(inp, values), PRIORITY))
    while True:
        header, payload = qelfer.read_message(sock)
        if header.is_reply and header.seq == seq and header.msg_id == msg_id:
            return qelfer.unmarshal(out, payload)


def tcp_pair():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    kept = socket.create_connection(server.getsockname())
    passed, _ = server.accept()
    server.close()
    return kept, passed


def hand_over(path, passed, preamble):
    rendezvous = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    rendezvous.connect(path)
    rights = array.array("i", [passed.fileno()])
    rendezvous.sendmsg([b"\0"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, rights.tobytes())])
    if preamble:
        rendezvous.sendall(preamble)
    rendezvous.close()


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--preamble", default="")
    parser.add_argument("--out")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)

    kept, passed = tcp_pair()
    kept.settimeout(args.timeout)
    hand_over(args.socket, passed, bytes.fromhex(args.preamble))
    passed.close()
    try:
        caller_id = call(kept, CALLER_ID, [], 1)[0]
        user_name = call(kept, GET_USERNAME, [caller_id], 2)[0]
    except (qelfer.PeerGone, socket.timeout, qelfer.QELferError) as e:
        print("rendezvous_client: %r" % e, file=sys.stderr)
        return 2
    text = "callerId=%d\nuserName=%s\n" % (caller_id,
                                            "(null)" if user_name is None else user_name)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    kept.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
