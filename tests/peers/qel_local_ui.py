"""The QEL process of the console's local set-up, for the console's tests: the console
runs with "-S" and finds its peers on descriptors 130 (the QEL process) and 131 (its
display program), as a QEL process that started it would give them.

Run as:  python3 qel_local_ui.py --console PATH [--log FILE] [options]   (starts the console)
    or:  python3 qel_local_ui.py --fd N --mks-fd M [options]   (the caller started it with
         the other ends of N and M as its 130 and 131)

On the QEL socket it numbers the threads (IPC_CallerID 271 and the console's number 536:
3; IPC_GetCurrentThreadID 272: we are 1; the display program's number 537: 4), meets the
start-up walk's barriers (460-462, each answered with BarrierDone 464: 1), answers
QEL_RequestExit (586) with GuiMain_DoExit (413), with --file-modified N answers the first N
Config_FileWasModified (498) TRUE (the file was changed by another program), and answers
everything else as qel_ui.py does (its options, control socket and record). On the
display program's socket it only listens: calls get empty answers; what arrives is
recorded in --mks-record. It ends when the console closes the QEL socket.
"""

import argparse
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalog_peer  # noqa: E402
import qel_ui  # noqa: E402
import qelfer  # noqa: E402

QEL_FD, MKS_FD = 130, 131
CONSOLE_ID, QEL_ID, MKS_ID = 3, 1, 4
MKS_PRIORITY = 5
THREAD_IDS = {271: CONSOLE_ID, 272: QEL_ID, 536: CONSOLE_ID, 537: MKS_ID}
BARRIERS = (460, 461, 462)
BARRIER_FAIL = 463
BARRIER_DONE = 464
CONFIG_FILE_WAS_MODIFIED = 498
QEL_REQUEST_EXIT = 586
GUIMAIN_DO_EXIT = 413


class LocalQELUI(qel_ui.QELUI):
    def answer_one(self):
        header, values = self.buffered.pop(0) if self.buffered else self.read()
        mid = header.msg_id
        if header.is_reply:
            return
        if mid in THREAD_IDS:
            self.reply(header, [THREAD_IDS[mid]])
        elif mid in BARRIERS:
            self.send(BARRIER_DONE, [1])
        elif mid == BARRIER_FAIL:
            pass
        elif mid == QEL_REQUEST_EXIT:
            self.send(GUIMAIN_DO_EXIT)
        elif mid == CONFIG_FILE_WAS_MODIFIED and self.args.file_modified > 0:
            self.args.file_modified -= 1
            self.reply(header, [1])
        else:
            self.buffered.insert(0, (header, values))
            super().answer_one()


def serve_mks(sock, record):
    peer = catalog_peer.CatalogPeer(sock, MKS_PRIORITY, record)
    try:
        while True:
            header, _ = peer.read()
            if not header.is_reply and peer.needs_reply(header):
                peer.empty_reply(header)
    except (qelfer.PeerGone, OSError):
        return


def start_console(args, qel_end, mks_end):
    """The console with its ends of both pairs as descriptors 130 and 131."""
    os.dup2(qel_end.fileno(), QEL_FD)
    os.dup2(mks_end.fileno(), MKS_FD)
    command = [args.console, "-S"] + (["-L", args.log] if args.log else [])
    try:
        return subprocess.Popen(command, pass_fds=(QEL_FD, MKS_FD))
    finally:
        os.close(QEL_FD)
        os.close(MKS_FD)
        qel_end.close()
        mks_end.close()


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--console", help="start this console program with -S")
    parser.add_argument("--log", help="the started console's log file (-L)")
    parser.add_argument("--fd", type=int, help="the QEL socket of a console started by the caller")
    parser.add_argument("--mks-fd", type=int, help="the display program's socket of that console")
    parser.add_argument("--mks-record", help="JSON lines of the display program's messages")
    parser.add_argument("--file-modified", type=int, default=0,
                        help="how many Config_FileWasModified to answer TRUE")
    qel_ui.add_arguments(parser)
    args = parser.parse_args(argv)
    console = None
    if args.console:
        qel_sock, qel_end = socket.socketpair()
        mks_sock, mks_end = socket.socketpair()
        console = start_console(args, qel_end, mks_end)
    elif args.fd is not None and args.mks_fd is not None:
        qel_sock, mks_sock = socket.socket(fileno=args.fd), socket.socket(fileno=args.mks_fd)
    else:
        parser.error("give --console, or --fd and --mks-fd")
    threading.Thread(target=serve_mks, args=(mks_sock, args.mks_record), daemon=True).start()
    try:
        return LocalQELUI(qel_sock, args).serve()
    finally:
        qel_sock.close()
        mks_sock.close()
        if console:
            try:
                console.wait(timeout=10)
            except subprocess.TimeoutExpired:
                console.kill()
                console.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
