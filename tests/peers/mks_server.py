"""A stand-in remote display server: the server side of a remote display program's
connection, for the display program's tests.

Written from the remote display protocol alone (the messages 280, 281 and 320-345, their
payloads, the frame-buffer layout and the rectangle codings raw, run-length and 16 x 16
tiles), never from the client's code. authd.py hands it the socket after
"200 Connect ... mks" (option --mks-scenario); it powers the client on, answers its
update requests, plays one scenario and writes what it did into the output directory:

  server.log    one line per event: "recv <id> ...", "sent <id>", "closed", "alive"
  expected.rgb  "W H\\n" and W x H pixels of 3 bytes (red, green, blue): what the
                window must show after the scenario
  done          written last

A picture scenario keeps a model of the guest frame buffer in the server's pixel
format and converts it to what a 24-bit true-colour display shows; the client must draw
exactly that.
"""

import os
import socket
import struct
import time

import qelfer

PRIORITY = 5  # a display program

# id: format of the messages this side exchanges.
FORMATS = {
    3: "<d",
    4: "",
    280: "",
    281: "",
    320: "",
    321: ">d>d",
    322: ">d>d",
    323: ">d>d>d>d>d>d>d",
    324: ">d*d>d",
    325: "",
    326: ">d>d>d>d",
    327: ">d",
    328: "",
    329: ">d" * 13,
    330: ">d>d>d>d*d>d",
    331: ">d>d>d>d*d>d",
    332: ">d>d>d>d*d>d",
    333: ">d>d*d>d",
    334: ">d" * 6,
    335: ">d" * 7,
    336: ">d" * 7 + "*d>d",
    337: ">d" * 4,
    338: ">d" * 6,
    339: ">d>d",
    340: ">d>d",
    341: "",
    342: ">d*d>d",
    343: ">d>d",
    344: ">d",
    345: ">d>d",
}

# The client's input, logged with its values: keyboard, mouse, grab position, focus.
INPUT_MESSAGES = (322, 323, 326, 327)

PSEUDO, TRUE = 3, 4
ROP_AND, ROP_COPY, ROP_XOR = 1, 3, 6


def signed(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def words_of(data):
    """Bytes in memory order as 32-bit words, the last one padded."""
    data = bytes(data) + b"\0" * (-len(data) % 4)
    return [signed(w) for w in struct.unpack("<%dI" % (len(data) // 4), data)]


# --- Pixel formats ---

class Format:
    def __init__(self, depth, bpp, cls, masks):
        self.depth, self.bpp, self.cls, self.masks = depth, bpp, cls, masks
        self.bytes = bpp // 8

    def pack(self, p):
        return int(p).to_bytes(4, "little")[:self.bytes]

    def rgb(self, p, palette):
        """What a 24-bit true-colour display shows for the pixel: narrower channels are
        widened by repeating their top bits."""
        if self.cls == PSEUDO:
            e = palette[p & 0xFF]
            return (e >> 16) & 0xFF, (e >> 8) & 0xFF, e & 0xFF
        if self.depth == 16:
            r, g, b = (p >> 11) & 0x1F, (p >> 5) & 0x3F, p & 0x1F
            return (r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)
        return (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF

    def all_ones(self):
        return (1 << self.bpp) - 1


FORMATS_BY_NAME = {
    "p8": Format(8, 8, PSEUDO, (0, 0, 0)),
    "t16": Format(16, 16, TRUE, (0xF800, 0x07E0, 0x001F)),
    "t32": Format(24, 32, TRUE, (0xFF0000, 0x00FF00, 0x0000FF)),
}


# --- Codings ---

def code_raw(fmt, rows):
    return b"".join(fmt.pack(p) for row in rows for p in row)


def code_rle(fmt, rows):
    """Runs of three or more equal pixels, literals of the rest; packets run on across
    row ends."""
    pixels = [p for row in rows for p in row]
    out, i, n = bytearray(), 0, len(pixels)
    literal = []

    def flush():
        while literal:
            chunk = literal[:128]
            del literal[:128]
            out.append(len(chunk) - 1)
            out.extend(b"".join(fmt.pack(p) for p in chunk))

    while i < n:
        j = i
        while j < n and pixels[j] == pixels[i] and j - i < 128:
            j += 1
        if j - i >= 3:
            flush()
            out.append(0x80 | (j - i - 1))
            out.extend(fmt.pack(pixels[i]))
            i = j
        else:
            literal.append(pixels[i])
            i += 1
    flush()
    return bytes(out)


def code_hextile(fmt, rows, kinds=None):
    """Tiles of 16 x 16 from the top-left corner, each coded as one colour (2), two
    colours with subrectangles in the foreground (14), many colours with a pixel per
    subrectangle (26), or raw (1), whichever fits its content; kinds, when given, forces
    raw tiles where it says "raw"."""
    h, w = len(rows), len(rows[0])
    out = bytearray()
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            tile = [row[tx:tx + 16] for row in rows[ty:ty + 16]]
            th, tw = len(tile), len(tile[0])
            colours = []
            for row in tile:
                for p in row:
                    if p not in colours:
                        colours.append(p)
            if kinds == "raw" or len(colours) > 6:
                out.append(1)
                out.extend(code_raw(fmt, tile))
                continue
            bg = tile[0][0]
            if len(colours) == 1:
                out.append(2)
                out.extend(fmt.pack(bg))
                continue
            # One subrectangle for every run of a non-background pixel in a row.
            subs = []
            for y, row in enumerate(tile):
                x = 0
                while x < tw:
                    if row[x] == bg:
                        x += 1
                        continue
                    e = x
                    while e + 1 < tw and row[e + 1] == row[x]:
                        e += 1
                    subs.append((row[x], x, y, e, y))
                    x = e + 1
            if len(colours) == 2:
                out.append(14)
                out.extend(fmt.pack(bg))
                out.extend(fmt.pack(colours[1]))
                out.append(len(subs))
                for _, x1, y1, x2, y2 in subs:
                    out.extend(bytes([(x1 << 4) | y1, (x2 << 4) | y2]))
            else:
                out.append(26)
                out.extend(fmt.pack(bg))
                out.append(len(subs))
                for p, x1, y1, x2, y2 in subs:
                    out.extend(fmt.pack(p))
                    out.extend(bytes([(x1 << 4) | y1, (x2 << 4) | y2]))
    return bytes(out)


def hextile_tile_rows(fmt, rows, keep_tile_rows):
    """A hextile stream of the rectangle cut after its first keep_tile_rows rows of
    tiles."""
    return code_hextile(fmt, rows[:16 * keep_tile_rows])


# --- The guest frame buffer as the server holds it ---

class Model:
    def __init__(self, fmt, width, height):
        self.fmt = fmt
        self.width, self.height = width, height
        self.pixels = [[0] * width for _ in range(height)]
        self.palette = [0] * 256

    def rect(self, x, y, w, h):
        return [self.pixels[r][x:x + w] for r in range(y, y + h)]

    def put(self, x, y, rows):
        for r, row in enumerate(rows):
            self.pixels[y + r][x:x + len(row)] = row

    def fill(self, x, y, w, h, rop, pixel):
        for r in range(y, min(y + h, self.height)):
            for c in range(x, min(x + w, self.width)):
                self.pixels[r][c] = apply_rop(rop, pixel, self.pixels[r][c], self.fmt)

    def copy(self, x, y, w, h, sx, sy):
        src = self.rect(sx, sy, w, h)
        self.put(x, y, src)

    def rgb_image(self, w=None, h=None, overlay=None):
        w = self.width if w is None else w
        h = self.height if h is None else h
        out = bytearray()
        for y in range(h):
            for x in range(w):
                if overlay and (x, y) in overlay:
                    out.extend(overlay[(x, y)])
                else:
                    out.extend(self.fmt.rgb(self.pixels[y][x], self.palette))
        return w, h, bytes(out)


def apply_rop(rop, s, d, fmt):
    mask = fmt.all_ones()
    if rop == ROP_COPY:
        return s & mask
    if rop == ROP_XOR:
        return (s ^ d) & mask
    if rop == ROP_AND:
        return s & d & mask
    raise ValueError("rop %d not modelled" % rop)


# --- The session ---

class Session:
    def __init__(self, sock, out):
        self.sock = sock
        self.out = out
        self.seq = 5000
        self.requests = []  # 321 counters in arrival order
        self.request_times = []
        self.sync_token = 0
        self.answer_delay = 0.0
        self.answering = True
        self.log("start")

    def log(self, line):
        with open(os.path.join(self.out, "server.log"), "a") as f:
            f.write(line + "\n")

    def send(self, msg_id, values):
        part, _ = qelfer.split_format(FORMATS[msg_id])
        self.sock.sendall(qelfer.message(msg_id, self.seq, qelfer.marshal(part, values), PRIORITY))
        self.seq += 1

    def send_raw(self, msg_id, payload):
        self.sock.sendall(qelfer.message(msg_id, self.seq, payload, PRIORITY))
        self.seq += 1

    def read(self):
        """One message of the client, answering update requests on the way. A connection
        that the client reset counts as closed."""
        try:
            return self._read()
        except (ConnectionResetError, BrokenPipeError):
            raise qelfer.PeerGone()

    def _read(self):
        header, payload = qelfer.read_message(self.sock)
        mid = header.msg_id
        if header.is_reply or mid not in FORMATS:
            self.log("recv %d (not ours)" % mid)
            return mid, None
        part, _ = qelfer.split_format(FORMATS[mid])
        values = qelfer.unmarshal(part, payload)
        if mid == 321:
            self.requests.append(values[0])
            self.request_times.append(values[1] & 0xFFFFFFFF)  # the client's clock
            self.log("recv 321 %d" % values[0])
            if not self.answering:
                return mid, values
            self.send(339, values)
            if self.answer_delay:
                time.sleep(self.answer_delay)
            self.send(340, values)
        elif mid in INPUT_MESSAGES:
            self.log("recv %d %s" % (mid, " ".join(str(signed(v)) for v in values)))
        else:
            self.log("recv %d" % mid)
        return mid, values

    def wait_for(self, wanted, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            mid, values = self.read()
            if mid == wanted:
                return values
        raise AssertionError("no message %d from the client" % wanted)

    def sync(self):
        """Returns once the client has handled everything sent so far: it answers the
        selection request with the text we gave it just before, and handles messages in
        order."""
        self.sync_token += 1
        token = ("sync-%d" % self.sync_token).encode()
        self.send(342, [len(token), words_of(token + b"\0")])
        self.send(341, [])
        while True:
            values = self.wait_for(324)
            length, words = values
            data = struct.pack("<%di" % len(words), *words)[:length]
            if data == token:
                return

    def power_on(self):
        self.send(280, [])
        self.log("sent 280")
        self.wait_for(320)

    def layout(self, fmt, width, height, win_w=None, win_h=None):
        win_w = width if win_w is None else win_w
        win_h = height if win_h is None else win_h
        r, g, b = fmt.masks
        self.send(329, [width, height, 0, 0, fmt.depth, fmt.cls, width * fmt.bytes, fmt.bpp,
                        win_w, win_h, r, g, b])

    def rect(self, model, method, x, y, w, h):
        rows = model.rect(x, y, w, h)
        coder = {330: code_raw, 331: code_rle, 332: code_hextile}[method]
        self.send(method, [x, y, w, h, words_of(coder(model.fmt, rows))])

    def colormap(self, model, first, end):
        self.send(333, [first, end, [signed(e) for e in model.palette[first:end]]])

    def finish(self, w, h, rgb):
        with open(os.path.join(self.out, "expected.rgb"), "wb") as f:
            f.write(b"%d %d\n" % (w, h))
            f.write(rgb)
        self.log("alive")
        with open(os.path.join(self.out, "done"), "w") as f:
            f.write("done\n")

    def serve_until_closed(self, seconds=60):
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                self.read()
        except qelfer.PeerGone:
            self.log("closed")


# --- Picture scenarios ---

def pattern(model, x0, y0, w, h, seed):
    """A picture with gradients, stripes and flat areas, so that every coding has runs,
    two-colour tiles and many-colour tiles to carry."""
    fmt = model.fmt
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            if (x // 8 + y // 8) % 5 == 0:
                v = seed * 37
            elif x % 16 < 3:
                v = seed * 11 + y
            else:
                v = (x * 7 + y * 13 + seed * 29)
            if fmt.cls == PSEUDO:
                row.append(v & 0xFF)
            elif fmt.depth == 16:
                row.append(((v * 2654435761) >> 7) & 0xFFFF)
            else:
                row.append(((v * 2654435761) >> 3) & 0xFFFFFF)
        rows.append(row)
    model.put(x0, y0, rows)


def palette_of(seed):
    return [((i * 5 + seed * 17) & 0xFF) << 16 | ((i * 3 + 40) & 0xFF) << 8 | ((255 - i + seed) & 0xFF)
            for i in range(256)]


def cursor_masks(model, width, height):
    """A cursor: an arrow-like shape drawn in colour (AND 0, XOR colour), a band that
    inverts what is under it (AND 1, XOR all ones), transparent elsewhere (AND 1,
    XOR 0). AND mask at depth 1, XOR mask at the frame buffer's depth."""
    fmt = model.fmt
    colour = 0x55 if fmt.cls == PSEUDO else (0xF81F if fmt.depth == 16 else 0x20C0F0)
    and_rows, xor_rows = [], []
    for y in range(height):
        ands, xors = [], []
        for x in range(width):
            if x <= y and x < width // 2:
                ands.append(0)
                xors.append(colour)
            elif y == height - 2:
                ands.append(1)
                xors.append(fmt.all_ones())
            else:
                ands.append(1)
                xors.append(0)
        and_rows.append(ands)
        xor_rows.append(xors)
    return and_rows, xor_rows


def bitmap_words(rows):
    """1-bit rows, the first pixel in the most significant bit of each row's first byte,
    every row padded to 32 bits."""
    out = bytearray()
    for row in rows:
        data = bytearray((len(row) + 31) // 32 * 4)
        for x, bit in enumerate(row):
            if bit:
                data[x // 8] |= 0x80 >> (x % 8)
        out.extend(data)
    return out


def pixel_words(fmt, rows):
    out = bytearray()
    for row in rows:
        data = b"".join(fmt.pack(p) for p in row)
        out.extend(data + b"\0" * (-len(data) % 4))
    return out


def cursor_overlay(model, and_rows, xor_rows, cx, cy):
    """What the window shows under a cursor whose top-left corner is at (cx, cy): in
    pseudo colour the masks combine indices, in true colour the displayed values."""
    fmt = model.fmt
    overlay = {}
    for y, (ands, xors) in enumerate(zip(and_rows, xor_rows)):
        for x, (a, xo) in enumerate(zip(ands, xors)):
            px, py = cx + x, cy + y
            if not (0 <= px < model.width and 0 <= py < model.height):
                continue
            under = model.pixels[py][px]
            if fmt.cls == PSEUDO:
                p = (under & (0xFF if a else 0)) ^ xo
                overlay[(px, py)] = bytes(fmt.rgb(p, model.palette))
            else:
                shown = fmt.rgb(under, model.palette)
                xor_shown = fmt.rgb(xo, model.palette)
                overlay[(px, py)] = bytes(((s if a else 0) ^ xv) & 0xFF for s, xv in zip(shown, xor_shown))
    return overlay


def scenario_picture(s, name, width, height, win_w=None, win_h=None):
    fmt = FORMATS_BY_NAME[name]
    model = Model(fmt, width, height)
    s.power_on()
    s.layout(fmt, width, height, win_w, win_h)
    if fmt.cls == PSEUDO:
        model.palette = palette_of(1)
        s.colormap(model, 0, 256)
    # Pieces of at most 16284 raw bytes, as a server cuts them.
    pattern(model, 0, 0, 64, 48, 1)
    s.rect(model, 330, 0, 0, 64, 48)
    pattern(model, 64, 0, 60, 40, 2)
    s.rect(model, 331, 64, 0, 60, 40)
    pattern(model, 0, 48, 100, 40, 3)
    s.rect(model, 332, 0, 48, 100, 40)
    pattern(model, 130, 10, 37, 29, 4)  # tiles of the last column and row cut short
    s.rect(model, 332, 130, 10, 37, 29)
    # A tile stream that ends after its first row of tiles: that row is drawn, the rest
    # of the rectangle keeps what it showed.
    before = model.rect(140, 100, 40, 40)
    pattern(model, 140, 100, 40, 40, 6)
    cut = hextile_tile_rows(fmt, model.rect(140, 100, 40, 40), 1)
    model.put(140, 116, before[16:])
    s.send(332, [140, 100, 40, 40, words_of(cut)])
    # A fill, an XOR fill over drawn pixels and an overlapping copy.
    fill = 0x2A if fmt.cls == PSEUDO else (0x07E0 if fmt.depth == 16 else 0x00FF80)
    s.send(334, [10, 100, 50, 20, ROP_COPY, fill])
    model.fill(10, 100, 50, 20, ROP_COPY, fill)
    xor = 0x0F if fmt.cls == PSEUDO else (0x1234 if fmt.depth == 16 else 0x123456)
    s.send(334, [20, 30, 60, 30, ROP_XOR, xor])
    model.fill(20, 30, 60, 30, ROP_XOR, xor)
    s.send(335, [8, 4, 40, 30, ROP_COPY, 0, 0])
    model.copy(8, 4, 40, 30, 0, 0)
    # Drawing that reaches past the right and bottom edges is cut there.
    pattern(model, width - 20, height - 12, 20, 12, 5)
    s.rect(model, 331, width - 20, height - 12, 20, 12)
    s.send(334, [width - 10, height - 6, 30, 30, ROP_COPY, fill])
    model.fill(width - 10, height - 6, 30, 30, ROP_COPY, fill)
    if fmt.cls == PSEUDO:
        # A colormap change recolours what is already drawn.
        for i in range(0, 128):
            model.palette[i] = palette_of(7)[i]
        s.colormap(model, 0, 128)
    # The cursor, defined and shown, moved once, its save-under restoring what it left.
    cw, ch = 12, 10
    and_rows, xor_rows = cursor_masks(model, cw, ch)
    words = bitmap_words(and_rows) + pixel_words(fmt, xor_rows)
    s.send(336, [7, 2, 1, cw, ch, 1, fmt.bpp, words_of(words)])
    s.send(337, [7, 1, 50, 60])
    s.send(337, [7, 1, 100, 70])
    s.sync()
    overlay = cursor_overlay(model, and_rows, xor_rows, 100 - 2, 70 - 1)
    shown_w = width if win_w is None else win_w
    shown_h = height if win_h is None else win_h
    tmp = Model(fmt, shown_w, shown_h)
    tmp.pixels = [row[:shown_w] for row in model.pixels[:shown_h]]
    tmp.palette = model.palette
    s.finish(*tmp.rgb_image(overlay=overlay))
    s.serve_until_closed()


def scenario_pacing(s):
    """Answers every update request with a transfer time of 150 ms, so the client's
    request period must grow; logs the gaps between the requests by the client's clock."""
    s.answer_delay = 0.15
    s.power_on()
    s.layout(FORMATS_BY_NAME["t32"], 64, 64)
    while len(s.requests) < 10:
        s.read()
    gaps = [((b - a) & 0xFFFFFFFF) / 1e6 for a, b in zip(s.request_times, s.request_times[1:])]
    s.log("gaps " + " ".join("%.3f" % g for g in gaps))
    s.finish(0, 0, b"")
    s.serve_until_closed()


def scenario_lag(s):
    """Leaves every update request unanswered for a second: the client stops at its cap
    of unanswered requests; answering the last one lets it go on."""
    s.answering = False
    s.power_on()
    s.layout(FORMATS_BY_NAME["t32"], 64, 64)
    s.sock.settimeout(1.0)
    try:
        while True:
            s.read()
    except (TimeoutError, OSError):
        pass
    s.sock.settimeout(None)
    s.log("unanswered %d" % len(s.requests))
    last = s.requests[-1]
    s.send(339, [last, 0])
    s.send(340, [last, 0])
    s.answering = True
    count = len(s.requests)
    while len(s.requests) == count:
        s.read()
    s.finish(0, 0, b"")
    s.serve_until_closed()


def scenario_power_cycle(s):
    """Powers the client on twice in a row, off, and on again: while off it sends no
    request (its timer is gone), and the next power-on starts with the initial request
    and a layout that is drawn."""
    fmt = FORMATS_BY_NAME["t32"]
    s.power_on()
    s.send(280, [])  # a second power-on without a power-off
    s.log("sent 280")
    s.layout(fmt, 64, 64)
    s.sync()
    s.send(281, [])
    s.log("sent 281")
    s.sync()
    count = len(s.requests)
    s.sock.settimeout(0.4)
    try:
        while True:
            s.read()
    except (TimeoutError, OSError):
        pass
    s.sock.settimeout(None)
    s.log("requests while off %d" % (len(s.requests) - count))
    s.power_on()
    s.layout(fmt, 64, 64)
    model = Model(fmt, 64, 64)
    pattern(model, 0, 0, 64, 64, 9)
    s.rect(model, 332, 0, 0, 64, 32)
    s.rect(model, 332, 0, 32, 64, 32)
    s.sync()
    s.finish(*model.rgb_image())
    s.serve_until_closed()


# --- Hostile scenarios: each sends a well-formed start, then one hostile message ---

def hostile_messages(fmt):
    """name: (expected outcome, list of (id, values or raw payload bytes))."""
    bpl = 64 * fmt.bytes
    mask = list(fmt.masks)
    return {
        # Raw rectangles must carry exactly their bytes; a 32-bit product must not wrap.
        "raw-short": ("closed", [(330, [0, 0, 16, 16, words_of(b"\1" * (16 * 16 * fmt.bytes - 4))])]),
        "raw-long": ("closed", [(330, [0, 0, 4, 4, words_of(b"\1" * (4 * 4 * fmt.bytes + 8))])]),
        "raw-wrap": ("closed", [(330, [0, 0, 0x10000, 0x10000, words_of(b"\1" * 16)])]),
        "raw-negative": ("closed", [(330, [-4, 0, 2, 2, words_of(b"\1" * (4 * fmt.bytes))])]),
        "raw-negative-size": ("closed", [(330, [0, 0, -2, -2, []])]),
        "raw-origin-wraps": ("survives", [(330, [0x7FFFFFF0, 0x7FFFFFF0, 2, 2,
                                                 words_of(b"\1" * (4 * fmt.bytes))])]),
        "hextile-oversized": ("closed", [(332, [0, 0, 200, 200, words_of(b"\2\0\0\0\0")])]),
        "rle-garbage": ("survives", [(331, [0, 0, 16, 16, words_of(b"\xff")])]),
        "fill-negative": ("closed", [(334, [-1, 0, 10, 10, ROP_COPY, 1])]),
        "fill-wraps": ("survives", [(334, [60, 60, 0x7FFFFFFF, 0x7FFFFFFF, ROP_COPY, 1])]),
        "fill-bad-rop": ("closed", [(334, [0, 0, 4, 4, 16, 1])]),
        "copy-negative-source": ("closed", [(335, [0, 0, 8, 8, ROP_COPY, -8, 0])]),
        "copy-wraps": ("survives", [(335, [40, 40, 0x7FFFFFFF, 0x7FFFFFFF, ROP_COPY, 10, 10])]),
        "cmap-range": ("survives", [(333, [0, 257, [0] * 257])]),
        "cmap-count": ("closed", [(333, [0, 4, [0] * 2])]),
        "cursor-count": ("closed", [(336, [1, 0, 0, 16, 16, 1, 1, [0] * 3])]),
        "cursor-huge": ("closed", [(336, [1, 0, 0, 0x40000000, 4, 1, 1, [0] * 4])]),
        "cursor-negative": ("closed", [(336, [1, 0, 0, -16, 16, 1, 1, []])]),
        "cursor-height-0": ("survives", [(336, [1, 0, 0, 16, 0, 1, 1, []]), (337, [1, 1, 10, 10]),
                                         (338, [0, 0, 16, 16, 0, 0])]),
        "cursor-bad-depth": ("survives", [(336, [1, 0, 0, 16, 16, 8 if fmt.bpp != 8 else 16, 1,
                                                 [0] * 16])]),
        "cursor-far": ("survives", [(336, [2, -0x7FFFFFFF, 0x7FFFFFFF, 8, 8, 1, 1, [0] * 16]),
                                    (337, [2, 1, 0x7FFFFFFF, -0x7FFFFFFF]),
                                    (337, [2, 1, 30, 30]),
                                    (338, [-0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF,
                                           -0x7FFFFFFF, 5]),
                                    (338, [60, 60, 100, 100, 4, 4])]),
        "layout-bpp": ("closed", [(329, [64, 64, 0, 0, 12, TRUE, bpl, 12, 64, 64] + mask)]),
        "layout-pseudo-16": ("closed", [(329, [64, 64, 0, 0, 8, PSEUDO, 128, 16, 64, 64, 0, 0, 0])]),
        "layout-huge": ("closed", [(329, [0x7FFFFFFF, 0x7FFFFFFF, 0, 0, fmt.depth, fmt.cls, 0,
                                          fmt.bpp, 64, 64] + mask)]),
        "layout-window": ("closed", [(329, [64, 64, 0, 0, fmt.depth, fmt.cls, bpl, fmt.bpp,
                                            65, 64] + mask)]),
        "layout-depth": ("closed", [(329, [64, 64, 0, 0, 33, TRUE, bpl, 32, 64, 64] + mask)]),
        "selection-length": ("closed", [(342, [1000, [0] * 2])]),
        "malformed-payload": ("closed", [(330, b"\1\0\0")]),
        # Local-only messages from the server are refused and change nothing.
        "change-directory": ("survives", [(284, qelfer.marshal(">s", ["/"]))]),
        "log-switch": ("survives", [(661, qelfer.marshal(">s>d", ["/tmp/moved.log", 0]))]),
        "full-screen": ("survives", [(295, qelfer.marshal(">d>d", [1, 1]))]),
    }


def scenario_hostile(s, case):
    fmt = FORMATS_BY_NAME["t32"]
    outcome, messages = hostile_messages(fmt)[case]
    s.power_on()
    s.layout(fmt, 64, 64)
    s.sync()
    for mid, values in messages:
        if isinstance(values, bytes):
            s.send_raw(mid, values)
        else:
            s.send(mid, values)
        s.log("sent %d" % mid)
    if outcome == "closed":
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                s.read()
        except qelfer.PeerGone:
            s.log("closed")
            s.finish(0, 0, b"")
        return
    s.sync()
    s.finish(0, 0, b"")
    s.serve_until_closed()


# --- Input scenarios ---

def scenario_input(s):
    """A picture to look at, then every input of the client logged until it closes."""
    fmt = FORMATS_BY_NAME["t32"]
    model = Model(fmt, 200, 150)
    s.power_on()
    s.layout(fmt, 200, 150)
    pattern(model, 0, 0, 60, 60, 7)  # one piece: at most 16284 raw bytes
    s.rect(model, 332, 0, 0, 60, 60)
    s.sync()
    s.finish(0, 0, b"")
    s.serve_until_closed(120)


def scenario_relay(s, path):
    """Powers the client on with a picture, then hands the connection to the program
    listening on the UNIX socket at path (a benchmark that reads the client's messages
    itself) and stays until that program lets go."""
    fmt = FORMATS_BY_NAME["t32"]
    s.power_on()
    s.layout(fmt, 200, 150)
    s.sync()
    relay = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    relay.connect(path)
    socket.send_fds(relay, [b"s"], [s.sock.fileno()])
    s.finish(0, 0, b"")
    relay.recv(1)


def run(sock, scenario, out):
    s = Session(sock, out)
    try:
        if scenario in FORMATS_BY_NAME:
            scenario_picture(s, scenario, 200, 150)
        elif scenario == "small-window":
            scenario_picture(s, "t32", 320, 240)
        elif scenario == "pacing":
            scenario_pacing(s)
        elif scenario == "lag":
            scenario_lag(s)
        elif scenario == "power-cycle":
            scenario_power_cycle(s)
        elif scenario == "input":
            scenario_input(s)
        elif scenario.startswith("relay:"):
            scenario_relay(s, scenario[len("relay:"):])
        elif scenario.startswith("hostile:"):
            scenario_hostile(s, scenario[len("hostile:"):])
        else:
            raise ValueError("unknown scenario %s" % scenario)
    except qelfer.PeerGone:
        s.log("closed")
    return 0
