"""The IPC wire format, written from the protocol alone: the 24-byte header and payloads
laid out by format strings.

A message is a header of six little-endian fields (magic 0x12911776, payload length,
sequence number, 16-bit id with bit 15 marking a reply, 16-bit sender priority, 64-bit
time stamp) followed by the payload. A format string is a run of two-character items: a
direction (">" in, "<" out, "*" input array, "&" output array; "|" and "$" are accepted as
output forms) and a type ("a" byte in 4 bytes, "d" int32, "f" double, "l" int64, "s" string
with a u32 length counting its NUL, 0 for NULL, "b" u32 size and bytes, "v" nothing). An
array item is followed by its count item; on the wire it is one u32 count and the
elements ("a" elements packed four to a word; an input string array first has count x 4
reserved bytes).

Values: "a", "d", "l" are ints, "f" floats, "s" str or None, "b" bytes, arrays lists.
"""

import struct

MAGIC = 0x12911776
HEADER = struct.Struct("<IIIHHQ")
HEADER_SIZE = HEADER.size
REPLY_BIT = 0x8000
ID_MASK = 0x7FFF
NUM_MSGS = 1024
MAX_PAYLOAD = 1 << 20

ASYNC = 0x1291
UNSAFE_CALL = 0x1292
SAFE_CALL = 0x1293

_OUT_DIRS = "<&|$"
_ARRAY_DIRS = "*&$"


class QELferError(ValueError):
    """A format that does not parse, values that do not fit, or a malformed payload."""


class Header:
    __slots__ = ("magic", "length", "seq", "id", "priority", "timestamp")

    def __init__(self, length=0, seq=0, id=0, priority=0, timestamp=0, magic=MAGIC):
        self.magic = magic
        self.length = length
        self.seq = seq
        self.id = id
        self.priority = priority & 0xFFFF
        self.timestamp = timestamp

    @property
    def is_reply(self):
        return bool(self.id & REPLY_BIT)

    @property
    def msg_id(self):
        return self.id & ID_MASK

    def pack(self):
        return HEADER.pack(self.magic, self.length, self.seq, self.id, self.priority,
                           self.timestamp)

    @classmethod
    def unpack(cls, data):
        if len(data) != HEADER_SIZE:
            raise QELferError("a header is 24 bytes")
        magic, length, seq, id_, priority, timestamp = HEADER.unpack(data)
        return cls(length, seq, id_, priority, timestamp, magic)

    def check(self):
        """Raises QELferError for a header that a receiver must refuse."""
        if self.magic != MAGIC:
            raise QELferError("bad magic")
        if self.msg_id >= NUM_MSGS:
            raise QELferError("message id out of range")
        if self.length > MAX_PAYLOAD:
            raise QELferError("payload over 1 MB")

    def __repr__(self):
        return ("Header(length=%d, seq=%d, id=0x%x, priority=%d, timestamp=%d)"
                % (self.length, self.seq, self.id, self.priority, self.timestamp))


def parse_format(fmt):
    """Returns (slots, output_at): slots is a list of (direction, type, is_array) with
    each array merged with its count item and "v" items left out; output_at is the offset
    of the first output item (len(fmt) when there is none)."""
    fmt = fmt or ""
    if len(fmt) % 2:
        raise QELferError("odd format length")
    slots = []
    output_at = len(fmt)
    in_output = False
    i = 0
    while i < len(fmt):
        d, t = fmt[i], fmt[i + 1]
        if d not in "><*&|$" or t not in "adflsbv":
            raise QELferError("bad item %r" % fmt[i:i + 2])
        out = d in _OUT_DIRS
        if out and not in_output:
            in_output = True
            output_at = i
        if in_output and not out:
            raise QELferError("input item after an output item")
        i += 2
        if t == "v":
            if d in _ARRAY_DIRS:
                raise QELferError("array of nothing")
            continue
        is_array = d in _ARRAY_DIRS
        if is_array:
            if t not in "adfls" or i + 2 > len(fmt):
                raise QELferError("bad array item")
            cd, ct = fmt[i], fmt[i + 1]
            if ct != "d" or (cd not in "<|" if out else cd != ">"):
                raise QELferError("array without its count item")
            i += 2
        d = {"|": "<", "$": "&"}.get(d, d)
        slots.append((d, t, is_array))
    return slots, output_at


def split_format(fmt):
    """(input part, output part) of a format; the output part is "" when there is none."""
    fmt = fmt or ""
    _, at = parse_format(fmt)
    return fmt[:at], fmt[at:]


def _u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def _string(s):
    if s is None:
        return _u32(0)
    raw = s.encode("utf-8", "surrogateescape") if isinstance(s, str) else bytes(s)
    if b"\0" in raw:
        raise QELferError("a string cannot hold a NUL")
    return _u32(len(raw) + 1) + raw + b"\0"


_ELEM = {"d": ("<i", 4), "f": ("<d", 8), "l": ("<q", 8)}


def _scalar(t, v):
    if t == "a":
        return struct.pack("<B3x", int(v) & 0xFF)
    if t == "d":
        return struct.pack("<I", int(v) & 0xFFFFFFFF)
    if t == "f":
        return struct.pack("<d", float(v))
    if t == "l":
        return struct.pack("<Q", int(v) & 0xFFFFFFFFFFFFFFFF)
    if t == "s":
        return _string(v)
    if t == "b":
        raw = bytes(v)
        return _u32(len(raw)) + raw
    raise QELferError("bad type")


def _array(d, t, values):
    values = list(values)
    out = [_u32(len(values))]
    if t == "a":
        raw = bytes(int(x) & 0xFF for x in values)
        out.append(raw + b"\0" * ((-len(raw)) % 4))
    elif t == "s":
        if d == "*":
            out.append(b"\0" * (4 * len(values)))
        out.extend(_string(s) for s in values)
    else:
        code, _ = _ELEM[t]
        if t == "f":
            out.extend(struct.pack(code, float(x)) for x in values)
        else:
            bits = 32 if t == "d" else 64
            mask = (1 << bits) - 1
            ucode = "<I" if t == "d" else "<Q"
            out.extend(struct.pack(ucode, int(x) & mask) for x in values)
    return b"".join(out)


def marshal(part, values):
    """The payload of the values laid out by part (one value per slot)."""
    slots, _ = parse_format(part)
    values = list(values)
    if len(values) != len(slots):
        raise QELferError("%d values for %d slots" % (len(values), len(slots)))
    out = []
    for (d, t, is_array), v in zip(slots, values):
        out.append(_array(d, t, v) if is_array else _scalar(t, v))
    return b"".join(out)


class _Reader:
    def __init__(self, data):
        self.data = memoryview(bytes(data))
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n, what):
        if n > self.left():
            raise QELferError(what)
        chunk = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return chunk

    def u32(self, what):
        return struct.unpack("<I", self.take(4, what))[0]


def _read_string(r):
    n = r.u32("string length past the end")
    if n == 0:
        return None
    raw = r.take(n, "string longer than the payload")
    if raw.find(b"\0") != n - 1:
        raise QELferError("string without its NUL")
    return raw[:-1].decode("utf-8", "surrogateescape")


def _read_scalar(r, t):
    if t == "a":
        return r.take(4, "payload shorter than its items")[0]
    if t == "d":
        return struct.unpack("<i", r.take(4, "payload shorter than its items"))[0]
    if t == "f":
        return struct.unpack("<d", r.take(8, "payload shorter than its items"))[0]
    if t == "l":
        return struct.unpack("<q", r.take(8, "payload shorter than its items"))[0]
    if t == "s":
        return _read_string(r)
    if t == "b":
        n = r.u32("blob size past the end")
        return r.take(n, "blob longer than the payload")
    raise QELferError("bad type")


def _read_array(r, d, t):
    n = r.u32("array count past the end")
    if t == "a":
        raw = r.take((n + 3) // 4 * 4, "array longer than the payload")
        return list(raw[:n])
    if t == "s":
        per = 8 if d == "*" else 4
        if n > r.left() // per:
            raise QELferError("array count larger than the payload")
        if d == "*":
            r.take(4 * n, "array longer than the payload")
        return [_read_string(r) for _ in range(n)]
    code, size = _ELEM[t]
    raw = r.take(n * size, "array longer than the payload")
    return [struct.unpack_from(code, raw, i * size)[0] for i in range(n)]


def unmarshal(part, data):
    """The values of a payload laid out by part; QELferError when it does not fit
    exactly."""
    slots, _ = parse_format(part)
    r = _Reader(data)
    values = []
    for d, t, is_array in slots:
        values.append(_read_array(r, d, t) if is_array else _read_scalar(r, t))
    if r.left():
        raise QELferError("payload longer than its items")
    return values


def message(msg_id, seq, payload, priority=0, reply=False, timestamp=0):
    """A whole message: header and payload."""
    hid = msg_id | (REPLY_BIT if reply else 0)
    return Header(len(payload), seq, hid, priority, timestamp).pack() + payload


class PeerGone(Exception):
    """The other end closed the stream."""


def recv_exact(sock, n):
    """Exactly n bytes from a stream socket; PeerGone when it closes first."""
    chunks = []
    while n:
        chunk = sock.recv(n)
        if not chunk:
            raise PeerGone()
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_message(sock):
    """One whole message: (checked Header, payload bytes)."""
    header = Header.unpack(recv_exact(sock, HEADER_SIZE))
    header.check()
    return header, recv_exact(sock, header.length)
