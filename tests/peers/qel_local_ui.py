#!/usr/bin/env python3
"""The QEL process of the console's local set-up, for the console's tests: the console
runs with "-S" and finds this program's two sockets on its descriptors 130 (the QEL
process) and 131 (its display program).

Run as:  python3 qel_local_ui.py --fd N --mks-fd M [--mks-record FILE] [qel_ui.py options]

On N it answers what a QEL process answers a console it started: the thread numbers of
the start-up (IPC_CallerID 271: the console is thread 2; IPC_GetCurrentThreadID 272: we
are 1; the display program's number 537: 3), the barriers of the walks (460-462, each
answered with BarrierDone 464: 1), QEL_RequestExit (586) with GuiMain_DoExit (413), and
everything else as qel_ui.py does (its options, its control socket, its record). On M
it is a display program that only listens: calls get empty answers; what arrives is
recorded in --mks-record.
"""

import argparse
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalog_peer  # noqa: E402
import qel_ui  # noqa: E402
import qelfer  # noqa: E402

IPC_CALLER_ID = 271
IPC_GET_CURRENT_THREAD_ID = 272
MKS_THREAD_ID = 537
BARRIERS = (460, 461, 462)
BARRIER_FAIL = 463
BARRIER_DONE = 464
QEL_REQUEST_EXIT = 586
GUIMAIN_DO_EXIT = 413
UI_ID, QEL_ID, MKS_ID = 2, 1, 3
MKS_PRIORITY = 5


class LocalQEL(qel_ui.QELUI):
    def answer_one(self):
        header, values = self.buffered.pop(0) if self.buffered else self.read()
        mid = header.msg_id
        if header.is_reply:
            return
        if mid == IPC_CALLER_ID:
            self.reply(header, [UI_ID])
        elif mid == IPC_GET_CURRENT_THREAD_ID:
            self.reply(header, [QEL_ID])
        elif mid == MKS_THREAD_ID:
            self.reply(header, [MKS_ID])
        elif mid in BARRIERS:
            self.send(BARRIER_DONE, [1])
        elif mid == BARRIER_FAIL:
            pass
        elif mid == QEL_REQUEST_EXIT:
            self.send(GUIMAIN_DO_EXIT)
        else:
            self.buffered.insert(0, (header, values))
            super().answer_one()


def listen_as_display_program(sock, record):
    peer = catalog_peer.CatalogPeer(sock, MKS_PRIORITY, record)
    try:
        while True:
            header, _ = peer.next_request()
            if peer.needs_reply(header):
                peer.empty_reply(header)
    except (qelfer.PeerGone, ConnectionResetError, BrokenPipeError, OSError):
        pass


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--mks-fd", type=int, required=True)
    parser.add_argument("--mks-record")
    qel_ui.add_arguments(parser)
    args = parser.parse_args(argv[1:])
    mks = socket.socket(fileno=args.mks_fd)
    threading.Thread(target=listen_as_display_program, args=(mks, args.mks_record), daemon=True).start()
    sock = socket.socket(fileno=args.fd)
    try:
        return LocalQEL(sock, args).serve()
    finally:
        sock.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
