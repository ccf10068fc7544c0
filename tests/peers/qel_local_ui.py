"""The QEL process of the local set-up, for the console's tests: it starts the console
itself with "-S", the console's peers on descriptors 130 (the QEL process) and 131 (the
display program), as a QEL process does, and then plays what qel_ui.py plays.

On descriptor 130 it numbers the threads (IPC_CallerID 3, IPC_GetCurrentThreadID 1,
Main_UIThreadID 3, Main_MKSThreadID 4), meets the start-up walk's barriers (460-462,
each answered with BarrierDone 1) and answers the rest as qel_ui.QELUI, with all of its
options (--qel-type, --after-type, --control, --qel-record, ...). On descriptor 131 it
plays a display program that answers every request with empty values and records what
it gets to --mks-record. With --file-modified N the first N Config_FileWasModified are
answered TRUE (the configuration file was changed by another program). It ends when the console closes descriptor 130, after the
console has ended.

Run as:  python3 qel_local_ui.py --console PATH [--log FILE] [qel_ui options]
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
BARRIER_DONE = 464
CONFIG_FILE_WAS_MODIFIED = 498


class LocalQELUI(qel_ui.QELUI):
    def answer_one(self):
        header, values = self.buffered.pop(0) if self.buffered else self.read()
        if not header.is_reply:
            if header.msg_id in THREAD_IDS:
                self.reply(header, [THREAD_IDS[header.msg_id]])
                return
            if header.msg_id in BARRIERS:
                self.send(BARRIER_DONE, [1])
                return
            if header.msg_id == CONFIG_FILE_WAS_MODIFIED and self.args.file_modified > 0:
                self.args.file_modified -= 1
                self.reply(header, [1])
                return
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
    parser.add_argument("--console", required=True)
    parser.add_argument("--log", help="the console's log file (-L)")
    parser.add_argument("--mks-record", help="JSON lines of the display program's messages")
    parser.add_argument("--file-modified", type=int, default=0,
                        help="how many Config_FileWasModified to answer TRUE")
    qel_ui.add_arguments(parser)
    args = parser.parse_args(argv)
    qel_sock, qel_end = socket.socketpair()
    mks_sock, mks_end = socket.socketpair()
    console = start_console(args, qel_end, mks_end)
    threading.Thread(target=serve_mks, args=(mks_sock, args.mks_record), daemon=True).start()
    try:
        LocalQELUI(qel_sock, args).serve()
    finally:
        qel_sock.close()
        mks_sock.close()
        try:
            console.wait(timeout=10)
        except subprocess.TimeoutExpired:
            console.kill()
            console.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
