"""A QEL process stand-in for the display program without a display ("-S -g"): it answers
the thread-id questions and the start-up walk's barriers (a walk that reported a failure
with 463 fails at its last barrier), powers the display program on once its start-up
walk has passed, and ends it, recording what the display program sends.

Run as:  python3 mks_qel.py --fd N --out FILE
Lines of FILE: "recv <id> [values]" for every message, "sent <id>" for ours, "closed" when
the display program hung up. Written from the message catalog's formats alone.
"""

import argparse
import socket
import sys
import time

import qelfer

PRIORITY = 4  # the QEL process

FORMATS = {
    271: "<d",           # IPC_CallerID
    272: "<d",           # IPC_GetCurrentThreadID
    460: ">s>d",         # BarrierFirst
    461: ">s>d",         # BarrierLast
    462: ">s>s>d",       # Barrier
    463: ">s",           # BarrierFail
    464: ">d",           # BarrierDone
    540: ">d",           # MKSQEL_ReturnValue
    600: ">d>s>s<v",     # HUIPostX
    280: "",             # MKSMain_PowerOn
    283: "",             # MKSMain_DoExit
    285: "",             # MKS_PowerOn
}
OWN_ID = 3  # what we number the display program
QEL_ID = 1  # our own thread id


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    sock = socket.socket(fileno=args.fd)
    seq = [700]

    def log(line):
        with open(args.out, "a") as f:
            f.write(line + "\n")

    def send(mid, values):
        part, _ = qelfer.split_format(FORMATS[mid])
        sock.sendall(qelfer.message(mid, seq[0], qelfer.marshal(part, values), PRIORITY))
        seq[0] += 1
        log("sent %d" % mid)

    def reply(header, values):
        _, part = qelfer.split_format(FORMATS[header.msg_id])
        sock.sendall(qelfer.message(header.msg_id, header.seq, qelfer.marshal(part, values),
                                    header.priority, reply=True, timestamp=header.timestamp))

    step = 0
    failed = False
    try:
        while True:
            header, payload = qelfer.read_message(sock)
            mid = header.msg_id
            if header.is_reply or mid not in FORMATS:
                log("recv %d" % mid)
                continue
            values = qelfer.unmarshal(qelfer.split_format(FORMATS[mid])[0], payload)
            log("recv %d %r" % (mid, values))
            if mid == 271:
                reply(header, [OWN_ID])
            elif mid == 272:
                reply(header, [QEL_ID])
            elif mid == 463:
                failed = True
            elif mid in (460, 461, 462):
                # After a failure that we were told of, the walk fails as a whole.
                send(464, [0 if failed and mid == 461 else 1])
                # The start-up walk is over: power on, then end the program.
                if mid == 461 and values[0] == "Init" and step == 0 and not failed:
                    step = 1
                    send(280, [])
                    send(285, [])
            elif mid == 600:
                reply(header, [])
            elif mid == 540 and step == 1:
                step = 2
                time.sleep(0.1)
                send(283, [])
    except qelfer.PeerGone:
        log("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
