#!/usr/bin/env python3
"""A stand-in display program for the console's tests, started by the console through
the preference "thread.RMKS".

It speaks on descriptor 130 as the remote display program: records its argument vector,
asks GuiHost_GetDisplayParams and GuiMain_GetConnectionInfo and records the answers, then
answers what the console sends until the console closes the connection or sends
MKSMain_DoExit. The record goes to $HALVEX_MKS_RECORD as JSON lines (catalog_peer.py),
the first line being {"argv": [...]}. $HALVEX_MKS_ACTION changes what follows the two
questions: "exit" ends the program at once (the console did not expect it), "servergone"
sends GuiMain_ServerMKSGone and goes on answering.
"""

import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalog_peer  # noqa: E402
import qelfer  # noqa: E402

MKS_PRIORITY = 5
GET_DISPLAY_PARAMS = 353
GET_CONNECTION_INFO = 411
SERVER_MKS_GONE = 410
MKS_MAIN_DO_EXIT = 283


def main(argv):
    record = os.environ.get("HALVEX_MKS_RECORD")
    if record:
        with open(record, "a") as f:
            f.write(json.dumps({"argv": argv}) + "\n")
    sock = socket.socket(fileno=130)
    peer = catalog_peer.CatalogPeer(sock, MKS_PRIORITY, record)
    try:
        peer.call(GET_DISPLAY_PARAMS)
        peer.call(GET_CONNECTION_INFO)
        action = os.environ.get("HALVEX_MKS_ACTION", "")
        if action == "exit":
            return 0
        if action == "servergone":
            peer.send(SERVER_MKS_GONE)
        while True:
            header, _ = peer.next_request()
            if header.msg_id == MKS_MAIN_DO_EXIT:
                return 0
            if peer.needs_reply(header):
                peer.empty_reply(header)
    except (qelfer.PeerGone, ConnectionResetError, BrokenPipeError):
        return 0
    finally:
        sock.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
