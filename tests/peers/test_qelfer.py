"""The Python wire format against the hand-made golden vectors (the same file that the C++
marshal test reads), plus format parsing."""

import os
import unittest

import qelfer

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qelfer_vectors.txt")


def _split_top(text, sep):
    """Splits on sep outside quotes and brackets."""
    out, cur, depth, quoted = [], [], 0, False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch == "[":
            depth += 1
        elif not quoted and ch == "]":
            depth -= 1
        if ch == sep and not quoted and depth == 0:
            out.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    out.append("".join(cur))
    return [x for x in out if x != ""] if sep == " " else out


def _parse_scalar(t, text):
    if t in "adl":
        return int(text, 0)
    if t == "f":
        return float(text)
    if t == "s":
        if text == "null":
            return None
        assert text.startswith('"') and text.endswith('"'), text
        return text[1:-1]
    if t == "b":
        return bytes.fromhex(text)
    raise AssertionError("bad type " + t)


def parse_values(text):
    if text == "-":
        return []
    values = []
    for token in _split_top(text, " "):
        t, body = token[0], token[2:]
        if body.startswith("["):
            inner = body[1:-1]
            values.append([_parse_scalar(t, x) for x in _split_top(inner, ",") if x != ""])
        else:
            values.append(_parse_scalar(t, body))
    return values


def parse_hex(text):
    return b"" if text == "-" else bytes.fromhex(text.replace(" ", ""))


def load_vectors():
    rows = []
    with open(VECTORS) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = [x.strip() for x in line.split(" | ")]
            assert len(fields) == 5, line
            rows.append(fields)
    return rows


def part_of(text):
    return "" if text == "-" else text


class GoldenVectors(unittest.TestCase):
    def setUp(self):
        self.rows = load_vectors()

    def test_every_kind_of_row_is_present(self):
        kinds = {r[0] for r in self.rows}
        self.assertEqual(kinds, {"ok", "bad", "header", "badheader"})

    def test_values_marshal_to_the_golden_bytes_and_back(self):
        for kind, name, part, values, hexbytes in self.rows:
            if kind != "ok":
                continue
            with self.subTest(name):
                vals = parse_values(values)
                data = parse_hex(hexbytes)
                self.assertEqual(qelfer.marshal(part_of(part), vals).hex(), data.hex())
                self.assertEqual(qelfer.unmarshal(part_of(part), data), vals)

    def test_malformed_payloads_are_refused_with_their_reason(self):
        for kind, name, part, reason, hexbytes in self.rows:
            if kind != "bad":
                continue
            with self.subTest(name):
                with self.assertRaises(qelfer.QELferError) as caught:
                    qelfer.unmarshal(part_of(part), parse_hex(hexbytes))
                self.assertEqual(str(caught.exception), reason)

    def test_headers(self):
        for kind, name, fields, reason, hexbytes in self.rows:
            data = parse_hex(hexbytes)
            if kind == "header":
                with self.subTest(name):
                    length, seq, id_, pri, ts = (int(x) for x in fields.split())
                    h = qelfer.Header(length, seq, id_, pri, ts)
                    self.assertEqual(h.pack().hex(), data.hex())
                    back = qelfer.Header.unpack(data)
                    self.assertEqual((back.length, back.seq, back.id, back.priority,
                                      back.timestamp), (length, seq, id_, pri, ts))
                    back.check()
            elif kind == "badheader":
                with self.subTest(name):
                    with self.assertRaises(qelfer.QELferError) as caught:
                        qelfer.Header.unpack(data).check()
                    self.assertEqual(str(caught.exception), reason)


class Formats(unittest.TestCase):
    def test_split_at_the_first_output_item(self):
        cases = [
            (">d>s>s<s<v", ">d>s>s", "<s<v"),
            (">d*s>d", ">d*s>d", ""),
            ("&s<d<v", "", "&s<d<v"),
            ("", "", ""),
            (">d|d", ">d", "|d"),
            (">d$s<d", ">d", "$s<d"),
        ]
        for fmt, inp, out in cases:
            with self.subTest(fmt):
                self.assertEqual(qelfer.split_format(fmt), (inp, out))

    def test_formats_that_do_not_parse(self):
        for fmt in [">", ">x", "?d", "*d", "*d<d", "&d>d", "<d>d", "*b>d", "*v>d", "*s>s"]:
            with self.subTest(fmt):
                with self.assertRaises(qelfer.QELferError):
                    qelfer.parse_format(fmt)

    def test_values_must_fit_the_slots(self):
        with self.assertRaises(qelfer.QELferError):
            qelfer.marshal(">d>d", [1])
        with self.assertRaises(qelfer.QELferError):
            qelfer.marshal(">s", ["a\0b"])

    def test_whole_message(self):
        msg = qelfer.message(247, 9, qelfer.marshal(">d", [5]), priority=-1, reply=True)
        h = qelfer.Header.unpack(msg[:24])
        self.assertEqual((h.length, h.seq, h.msg_id, h.is_reply, h.priority),
                         (4, 9, 247, True, 0xFFFF))
        self.assertEqual(msg[24:], bytes.fromhex("05000000"))


if __name__ == "__main__":
    unittest.main()
