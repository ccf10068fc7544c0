"""A QEL process stand-in for the shared-memory tests: it owns the backing file, places
the regions and the blocks of the shared area, and meets the start-up walk's barriers.

Run as:  python3 qel_mem.py --fd N --dir DIR [options]
It speaks as the QEL process on the inherited descriptor N and answers until the other
side closes:
  260 MemHostGetFileName  the backing file DIR/backing (created here, --file-size bytes),
                          or the name given by --answer-path (relative to DIR)
  261 MemGetOffset        the offset given for the name by --offset NAME=VALUE
  550 SharedAreaAllocIPC  the offset given for the name by --block NAME=VALUE
  460-462 barriers        answered with 464 BarrierDone: 1, or 0 once 463 BarrierFail came
  463 BarrierFail         remembered
Names without an offset get -1. The test's own requests read the file back:
  950 (offset, length) -> the bytes of the backing file there
  951 (offset, bytes) -> 0, after writing the bytes into the backing file there
  952 () -> the barrier messages seen, "id:walk[/point]" joined by ","
"""

import argparse
import os
import socket
import sys

import catalog
import ipc_peer
import qelfer

DEFAULT_FILE_SIZE = 0x20000
DEFAULT_OFFSETS = {"SharedArea": 0x10000}
DEFAULT_BLOCKS = {"MonitorAction": 8192}
QEL_PRIORITY = 4

TEST_MESSAGES = {
    950: (">d>d<b", qelfer.SAFE_CALL),
    951: (">d>b<d", qelfer.SAFE_CALL),
    952: ("<s", qelfer.SAFE_CALL),
}

for _id in (260, 261, 550, 460, 461, 462, 463, 464):
    ipc_peer.MESSAGES[_id] = (catalog.CATALOG[_id].format, catalog.CATALOG[_id].kind)
ipc_peer.MESSAGES.update(TEST_MESSAGES)


def _pairs(items):
    table = {}
    for item in items:
        name, _, value = item.partition("=")
        table[name] = int(value, 0)
    return table


class QELMem(ipc_peer.Peer):
    def __init__(self, sock, path, offsets, blocks):
        super().__init__(sock, QEL_PRIORITY)
        self.path = path
        self.offsets = offsets
        self.blocks = blocks
        self.failed = False
        self.barriers = []
        self.answered_path = path

    def _file_bytes(self, offset, length):
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(length)

    def _write_file(self, offset, data):
        with open(self.path, "r+b") as f:
            f.seek(offset)
            f.write(data)

    def answer(self, header, vals):
        mid = header.msg_id
        if mid == 260:
            self.reply(header, [self.answered_path, os.getpid()])
        elif mid == 261:
            self.reply(header, [self.offsets.get(vals[0], -1)])
        elif mid == 550:
            self.reply(header, [self.blocks.get(vals[0], -1)])
        elif mid in (460, 461, 462):
            point = "/" + vals[1] if mid == 462 else ""
            self.barriers.append("%d:%s%s" % (mid, vals[0], point))
            self.send(464, [0 if self.failed else 1])
        elif mid == 463:
            self.barriers.append("463:%s" % vals[0])
            self.failed = True
        elif mid == 950:
            self.reply(header, [self._file_bytes(vals[0], vals[1])])
        elif mid == 951:
            self._write_file(vals[0], vals[1])
            self.reply(header, [0])
        elif mid == 952:
            self.reply(header, [",".join(self.barriers)])
        else:
            raise AssertionError("no answer for %d" % mid)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--file-size", type=lambda v: int(v, 0), default=DEFAULT_FILE_SIZE)
    parser.add_argument("--offset", action="append", default=[])
    parser.add_argument("--block", action="append", default=[])
    parser.add_argument("--answer-path")
    args = parser.parse_args(argv)
    path = os.path.join(args.dir, "backing")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.ftruncate(fd, args.file_size)
    os.close(fd)
    offsets = dict(DEFAULT_OFFSETS, **_pairs(args.offset))
    blocks = dict(DEFAULT_BLOCKS, **_pairs(args.block))
    sock = socket.socket(fileno=args.fd)
    peer = QELMem(sock, path, offsets, blocks)
    if args.answer_path:
        peer.answered_path = os.path.join(args.dir, args.answer_path)
    return ipc_peer.run_then_close("qel_mem", sock, peer.serve)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
