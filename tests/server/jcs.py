"""Canonical JSON for the reference server, written independently of the C++ code.

Values are plain Python values: bool, int, str, list, dict, None. Floats never
occur: the strict parser refuses fractions and exponents.
"""

import re
import unicodedata

MAX_SAFE_INTEGER = 9007199254740991
MAX_DEPTH = 256

_ESCAPES = {
    0x08: "\\b",
    0x09: "\\t",
    0x0A: "\\n",
    0x0C: "\\f",
    0x0D: "\\r",
    0x22: '\\"',
    0x5C: "\\\\",
}


# Text that needs no escape (no control character, quote or backslash), and the run
# of a string's bytes up to its closing quote, an escape or a control byte: looked
# for by the regular-expression engine, not one character at a time in Python.
_PLAIN_TEXT = re.compile(r'[^\x00-\x1f"\\]*\Z')
_PLAIN_RUN = re.compile(rb'[^\x00-\x1f"\\]*')


class JCSError(Exception):
    """A refusal of the strict parser: kind is one of malformed, duplicateMember,
    nonIntegerNumber, integerOutOfRange, loneSurrogate, trailingContent."""

    def __init__(self, kind, offset=None, name=None):
        self.kind = kind
        self.offset = offset
        self.name = name
        where = f"member {name!r}" if kind == "duplicateMember" else f"offset {offset}"
        super().__init__(f"{kind} at {where}")

    def __eq__(self, other):
        return (isinstance(other, JCSError) and self.kind == other.kind
                and self.offset == other.offset and self.name == other.name)

    def __hash__(self):
        return hash((self.kind, self.offset, self.name))


def escape(text):
    if _PLAIN_TEXT.match(text):
        return '"' + text + '"'
    out = ['"']
    for ch in text:
        cp = ord(ch)
        rep = _ESCAPES.get(cp)
        if rep is not None:
            out.append(rep)
        elif cp < 0x20:
            out.append("\\u%04x" % cp)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def utf16_key(name):
    # Big-endian UTF-16 bytes compare like the sequence of 16-bit code units.
    return name.encode("utf-16-be", "surrogatepass")


def _serialize(value, out):
    if value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif value is None:
        out.append("null")
    elif isinstance(value, int):
        out.append(str(value))
    elif isinstance(value, str):
        out.append(escape(value))
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for i, element in enumerate(value):
            if i:
                out.append(",")
            _serialize(element, out)
        out.append("]")
    elif isinstance(value, dict):
        out.append("{")
        names = list(value.keys())
        # ASCII names sort the same by code point as by UTF-16 code unit.
        names.sort(key=None if "".join(names).isascii() else utf16_key)
        for i, name in enumerate(names):
            if i:
                out.append(",")
            out.append(escape(name))
            out.append(":")
            _serialize(value[name], out)
        out.append("}")
    else:
        raise TypeError(f"not a JSON value of the protocol: {type(value).__name__}")


def canonical_string(value):
    out = []
    _serialize(value, out)
    return "".join(out)


def canonical_bytes(value):
    return canonical_string(value).encode("utf-8")


_WS = b" \t\n\r"
_HEX = b"0123456789abcdefABCDEF"


class _Parser:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def skip_ws(self):
        data, n = self.data, len(self.data)
        while self.pos < n and data[self.pos] in _WS:
            self.pos += 1

    def value(self, depth):
        if depth > MAX_DEPTH - 1:
            raise JCSError("malformed", self.pos)
        if self.pos >= len(self.data):
            raise JCSError("malformed", self.pos)
        b = self.data[self.pos]
        if b == 0x22:
            return self.string()
        if b == 0x5B:
            return self.array(depth)
        if b == 0x7B:
            return self.object(depth)
        if b == 0x74:
            self.literal(b"true")
            return True
        if b == 0x66:
            self.literal(b"false")
            return False
        if b == 0x6E:
            self.literal(b"null")
            return None
        return self.number()

    def literal(self, word):
        for expected in word:
            if self.pos >= len(self.data) or self.data[self.pos] != expected:
                raise JCSError("malformed", self.pos)
            self.pos += 1

    def array(self, depth):
        self.pos += 1
        self.skip_ws()
        result = []
        if self.pos < len(self.data) and self.data[self.pos] == 0x5D:
            self.pos += 1
            return result
        while True:
            result.append(self.value(depth + 1))
            self.skip_ws()
            if self.pos >= len(self.data):
                raise JCSError("malformed", self.pos)
            b = self.data[self.pos]
            if b == 0x2C:
                self.pos += 1
                self.skip_ws()
                continue
            if b == 0x5D:
                self.pos += 1
                return result
            raise JCSError("malformed", self.pos)

    def object(self, depth):
        self.pos += 1
        self.skip_ws()
        result = {}
        seen = set()
        if self.pos < len(self.data) and self.data[self.pos] == 0x7D:
            self.pos += 1
            return result
        while True:
            self.skip_ws()
            if self.pos >= len(self.data) or self.data[self.pos] != 0x22:
                raise JCSError("malformed", self.pos)
            name = self.string()
            # Names that are canonically equivalent are one member.
            key = unicodedata.normalize("NFC", name)
            if key in seen:
                raise JCSError("duplicateMember", None, name)
            seen.add(key)
            self.skip_ws()
            self.literal(b":")
            self.skip_ws()
            result[name] = self.value(depth + 1)
            self.skip_ws()
            if self.pos >= len(self.data):
                raise JCSError("malformed", self.pos)
            b = self.data[self.pos]
            if b == 0x2C:
                self.pos += 1
                continue
            if b == 0x7D:
                self.pos += 1
                return result
            raise JCSError("malformed", self.pos)

    def hex4(self, at):
        chunk = self.data[at:at + 4]
        if len(chunk) != 4 or any(c not in _HEX for c in chunk):
            return None
        return int(chunk.decode("ascii"), 16)

    def string(self):
        data, n = self.data, len(self.data)
        self.pos += 1
        parts = []
        run_start = self.pos
        while True:
            self.pos = _PLAIN_RUN.match(data, self.pos).end()
            if self.pos >= n:
                raise JCSError("malformed", self.pos)
            b = data[self.pos]
            if b == 0x22:
                run = data[run_start:self.pos]
                self.pos += 1
                try:
                    parts.append(run.decode("utf-8"))
                except UnicodeDecodeError:
                    raise JCSError("malformed", self.pos) from None
                return "".join(parts)
            if b < 0x20:
                raise JCSError("malformed", self.pos)
            if b == 0x5C:
                try:
                    parts.append(data[run_start:self.pos].decode("utf-8"))
                except UnicodeDecodeError:
                    raise JCSError("malformed", self.pos) from None
                if self.pos + 1 >= n:
                    raise JCSError("malformed", self.pos + 1)
                e = data[self.pos + 1]
                simple = {0x22: '"', 0x5C: "\\", 0x2F: "/", 0x62: "\b", 0x66: "\f",
                          0x6E: "\n", 0x72: "\r", 0x74: "\t"}
                if e in simple:
                    parts.append(simple[e])
                    self.pos += 2
                elif e == 0x75:
                    first = self.pos + 2
                    v = self.hex4(first)
                    if v is None:
                        raise JCSError("malformed", first)
                    if 0xD800 <= v <= 0xDBFF:
                        second = first + 4
                        if (second + 6 > n or data[second] != 0x5C or data[second + 1] != 0x75):
                            raise JCSError("loneSurrogate", first)
                        w = self.hex4(second + 2)
                        if w is None:
                            raise JCSError("malformed", second + 2)
                        if not 0xDC00 <= w <= 0xDFFF:
                            raise JCSError("loneSurrogate", first)
                        parts.append(chr(0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00)))
                        self.pos = second + 6
                    elif 0xDC00 <= v <= 0xDFFF:
                        raise JCSError("loneSurrogate", first)
                    else:
                        parts.append(chr(v))
                        self.pos = first + 4
                else:
                    raise JCSError("malformed", self.pos + 1)
                run_start = self.pos
                continue
            self.pos += 1

    def number(self):
        data, n = self.data, len(self.data)
        start = self.pos
        if self.pos < n and data[self.pos] == 0x2D:
            self.pos += 1
        digits_start = self.pos
        while self.pos < n and 0x30 <= data[self.pos] <= 0x39:
            self.pos += 1
        digits = self.pos - digits_start
        if digits == 0:
            raise JCSError("malformed", start)
        if digits > 1 and data[digits_start] == 0x30:
            raise JCSError("malformed", start)
        if self.pos < n and data[self.pos] in b".eE":
            raise JCSError("nonIntegerNumber", start)
        value = int(data[start:self.pos].decode("ascii"))
        if abs(value) > MAX_SAFE_INTEGER:
            raise JCSError("integerOutOfRange", start)
        return value


def parse(data):
    """Strict parse of UTF-8 JSON bytes (or text); raises JCSError."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    p = _Parser(bytes(data))
    p.skip_ws()
    value = p.value(0)
    p.skip_ws()
    if p.pos != len(p.data):
        raise JCSError("trailingContent", p.pos)
    return value


def canonicalize(data):
    return canonical_bytes(parse(data))


def is_canonical(data):
    """True when the bytes are exactly the canonical text of what they hold."""
    try:
        return canonicalize(data) == bytes(data)
    except JCSError:
        return False
