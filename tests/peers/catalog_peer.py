"""A peer that speaks any message of the catalog, for the console's stand-ins.

Every message read is decoded by its catalog format and, when a record file is given,
written to it as one JSON line: {"dir": "in", "id": 610, "name": "HUI_Register",
"reply": false, "values": [10]}; what the peer sends is recorded the same way with
"dir": "out". A request whose format has outputs and that the peer's owner does not
answer gets an answer of empty values (0, NULL), so the other side never waits for
nothing.
"""

import json

import catalog
import qelfer


def _empty(t, is_array):
    if is_array:
        return []
    return {"a": 0, "d": 0, "f": 0.0, "l": 0, "s": None, "b": b""}[t]


def _jsonable(values):
    out = []
    for v in values:
        if isinstance(v, bytes):
            out.append(v.hex())
        else:
            out.append(v)
    return out


class CatalogPeer:
    def __init__(self, sock, priority, record=None):
        self.sock = sock
        self.priority = priority
        self.record = record
        self.seq = 1
        self.buffered = []

    def log(self, direction, msg_id, is_reply, values):
        if not self.record:
            return
        m = catalog.CATALOG.get(msg_id)
        line = {"dir": direction, "id": msg_id, "name": m.name if m else "?",
                "reply": is_reply, "values": _jsonable(values)}
        with open(self.record, "a") as f:
            f.write(json.dumps(line) + "\n")

    def parts(self, msg_id):
        return qelfer.split_format(catalog.CATALOG[msg_id].format)

    def send(self, msg_id, values=()):
        part, _ = self.parts(msg_id)
        seq = self.seq
        self.seq += 1
        self.log("out", msg_id, False, list(values))
        self.sock.sendall(qelfer.message(msg_id, seq, qelfer.marshal(part, list(values)),
                                         self.priority))
        return seq

    def reply(self, header, values):
        _, part = self.parts(header.msg_id)
        self.log("out", header.msg_id, True, list(values))
        self.sock.sendall(qelfer.message(header.msg_id, header.seq,
                                         qelfer.marshal(part, list(values)), self.priority,
                                         reply=True, timestamp=header.timestamp))

    def empty_reply(self, header):
        _, part = self.parts(header.msg_id)
        slots, _ = qelfer.parse_format(part)
        self.reply(header, [_empty(t, a) for _, t, a in slots])

    def read(self):
        """One message, decoded: (header, values). qelfer.PeerGone at end of stream."""
        header, payload = qelfer.read_message(self.sock)
        m = catalog.CATALOG.get(header.msg_id)
        if m is None:
            raise qelfer.QELferError("message %d is not in the catalog" % header.msg_id)
        inp, out = qelfer.split_format(m.format)
        values = qelfer.unmarshal(out if header.is_reply else inp, payload)
        self.log("in", header.msg_id, header.is_reply, values)
        return header, values

    def next_request(self):
        if self.buffered:
            return self.buffered.pop(0)
        while True:
            header, values = self.read()
            if not header.is_reply:
                return header, values

    def call(self, msg_id, values=()):
        """Sends a request and waits for its reply. Safe calls that come meanwhile are
        answered at once (with empty values), as the protocol serves them during a wait;
        other requests are kept for later."""
        seq = self.send(msg_id, values)
        while True:
            header, vals = self.read()
            if header.is_reply and header.seq == seq and header.msg_id == msg_id:
                return vals
            if header.is_reply:
                continue
            if catalog.CATALOG[header.msg_id].kind == catalog.SAFE_CALL:
                if self.needs_reply(header):
                    self.empty_reply(header)
            else:
                self.buffered.append((header, vals))

    def needs_reply(self, header):
        return catalog.CATALOG[header.msg_id].has_output()
