"""The text forms of the generated messages against independent computations in Python.

- Floats: many random float32 bit patterns and the boundaries of both layouts, rendered by our
  writers (the vexa_proto_roundtrip tool, --floats) and by an exact shortest-digits search here.
- Strings and byte strings (--texts): JSON escapes, the debug escapes of every code point, and
  base64 against Python's `base64`.
- Whole messages (--json): random messages of every schema against python3-protobuf's
  json_format.MessageToDict, with the known differences asserted explicitly; and every JSON text
  that renders must read back with `json.loads`.
"""

import base64
import json
import math
import random
import struct
import subprocess
import unicodedata
from decimal import Decimal, getcontext

import pytest
from google.protobuf import json_format

import test_generated_differential as diff
from test_generated_differential import modules, tool  # noqa: F401  (fixtures)

getcontext().prec = 400
SEED = diff.SEED
COUNT = diff.MESSAGES_PER_TYPE


def run_lines(tool, mode, lines):
    out = subprocess.run([tool, mode], input="".join(line + "\n" for line in lines),
                         capture_output=True, text=True, encoding="utf-8", errors="surrogateescape",
                         check=True).stdout
    rows = out.split("\n")[:len(lines)]
    assert len(rows) == len(lines)
    return rows


# ---------------------------------------------------------------------------------------------
# Floats: an exact search for the shortest digits.

def f32(bits):
    return struct.unpack(">f", struct.pack(">I", bits))[0]


def rounding_interval(bits):
    """The exact interval of reals that round to the positive finite float `bits`, and whether its
    ends belong to it (round half to even: they do when the mantissa is even)."""
    v = Decimal(f32(bits))
    lo = (v + Decimal(f32(bits - 1))) / 2 if bits > 0 else Decimal(0)
    if bits + 1 == 0x7F800000:  # the largest float: the upper neighbour would be 2^128
        hi = v + (v - Decimal(f32(bits - 1))) / 2
    else:
        hi = (v + Decimal(f32(bits + 1))) / 2
    return lo, hi, bits % 2 == 0


def shortest(bits):
    """(digits, point) with value = 0.digits * 10^point: the fewest digits that round back to the
    float, and of those the closest."""
    v = Decimal(f32(bits))
    lo, hi, inclusive = rounding_interval(bits)

    def inside(d):
        return lo < d < hi or (inclusive and (d == lo or d == hi))

    exp10 = v.adjusted()  # v = d.ddd * 10^exp10
    for n in range(1, 12):
        scale = Decimal(10) ** (exp10 - n + 1)
        down = (v / scale).to_integral_value(rounding="ROUND_FLOOR")
        found = []
        for m in (down, down + 1):
            if inside(m * scale):
                found.append((abs(m * scale - v), m))
        if found:
            # The closest; an exact tie goes to the even last digit (3779736.75 gives 3779736.8).
            m = min(found, key=lambda c: (c[0], c[1] % 2))[1]
            digits = str(m)
            point = exp10 + 1 + (len(digits) - n)  # m may have carried to n+1 digits
            return digits.rstrip("0") or "0", point
    raise AssertionError(hex(bits))


def decimal_form(digits, point):
    n = len(digits)
    if point >= n:
        return digits + "0" * (point - n) + ".0"
    if point > 0:
        return digits[:point] + "." + digits[point:]
    return "0." + "0" * (-point) + digits


def exponent_form(digits, point):
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{mant}e{point - 1}"


def expected_forms(bits):
    sign = "-" if bits & 0x80000000 else ""
    mag = bits & 0x7FFFFFFF
    if mag > 0x7F800000:
        return "null", "NaN"
    if mag == 0x7F800000:
        return "null", sign + "inf"
    if mag == 0:
        return sign + "0.0", sign + "0.0"
    digits, point = shortest(mag)
    json_text = decimal_form(digits, point) if -5 <= point <= 13 else exponent_form(digits, point)
    a = f32(mag)
    exp = a >= f32(0x5A0E1BCA) or a < f32(0x38D1B717)  # 1e16f and 1e-4f
    debug_text = exponent_form(digits, point) if exp else decimal_form(digits, point)
    return sign + json_text, sign + debug_text


def boundary_patterns():
    out = set()
    for v in [1e16, 1e-4, 1e13, 1e14, 1e12, 9999999.0, 1e-5, 1e-6, 1e-7, 0.1, 1.0, 100.0, 16777216.0,
              3.4028234663852886e38, 1.1754943508222875e-38, 1e-45, 123.25, 1.5e-5, 9.999999e15, 1e20]:
        b = struct.unpack(">I", struct.pack(">f", v))[0]
        for d in range(-3, 4):
            if 0 <= b + d < 0x7F800000:
                out.add(b + d)
    for e in range(-45, 39):  # powers of ten: where the point position changes
        b = struct.unpack(">I", struct.pack(">f", float(f"1e{e}")))[0]
        out.update(x for x in (b - 1, b, b + 1) if 0 <= x < 0x7F800000)
    for e in range(0, 255):  # powers of two: where the rounding interval is lopsided
        out.add(e << 23)
    out.update([0, 1, 2, 0x7F7FFFFF, 0x7F800000, 0x7FC00000, 0x7F800001, 0x007FFFFF, 0x00800000])
    return sorted(out | {b | 0x80000000 for b in out})


def test_floats_against_an_exact_shortest_digits_search(tool):
    rng = random.Random(SEED)
    patterns = boundary_patterns() + [rng.getrandbits(32) for _ in range(20000)]
    rows = run_lines(tool, "--floats", [f"{b:08x}" for b in patterns])
    wrong = []
    for bits, row in zip(patterns, rows):
        got = tuple(row.split("\t"))
        want = expected_forms(bits)
        if got != want:
            wrong.append((hex(bits), got, want))
    assert not wrong, wrong[:10]
    # The JSON form reads back to the same float, as a JSON number.
    for bits, row in zip(patterns, rows):
        j = row.split("\t")[0]
        if j != "null":
            assert struct.pack(">f", json.loads(j)) == struct.pack(">I", bits) or bits & 0x7FFFFFFF == 0


def test_the_layouts_switch_at_their_boundaries(tool):
    # (value, JSON, debug): the JSON switches at 13 integer digits and 5 leading zeros, the
    # debug text at 1e16 and 1e-4.
    table = [
        (1e12, "1000000000000.0", "1000000000000.0"),
        (1e13, "1e13", "10000000000000.0"),
        (1.2345e12, "1234500000000.0", "1234500000000.0"),
        (1e-5, "0.00001", "1e-5"),
        (1e-6, "0.000001", "1e-6"),
        (1e-7, "1e-7", "1e-7"),
        (1e-4, "0.0001", "0.0001"),
        (1e16, "1e16", "1e16"),
        (9.999999e15, "9.999999e15", "9999999000000000.0"),
    ]
    rows = run_lines(tool, "--floats", [struct.pack(">f", v).hex() for v, _, _ in table])
    assert [tuple(r.split("\t")) for r in rows] == [(j, d) for _, j, d in table]


# ---------------------------------------------------------------------------------------------
# Strings and byte strings.

JSON_SHORT = {0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r", 0x22: '\\"', 0x5C: "\\\\"}


def json_escape(text):
    out = []
    for c in text:
        o = ord(c)
        out.append(JSON_SHORT.get(o) or (f"\\u{o:04x}" if o < 0x20 else c))
    return '"' + "".join(out) + '"'


OTHER_GRAPHEME_EXTEND = {0x09BE, 0x09D7, 0x0B3E, 0x0B57, 0x0BBE, 0x0BD7, 0x0CC2, 0x0CD5, 0x0CD6, 0x0D3E,
                         0x0D57, 0x0DCF, 0x0DDF, 0x1B35, 0x200C, 0x302E, 0x302F, 0xFF9E, 0xFF9F, 0x1133E,
                         0x11357, 0x114B0, 0x114BD, 0x115AF, 0x11930, 0x1D165, *range(0x1D16E, 0x1D173),
                         *range(0xE0020, 0xE0080)}
DEBUG_SHORT = {0x09: "\\t", 0x0D: "\\r", 0x0A: "\\n", 0x00: "\\0", 0x22: '\\"', 0x5C: "\\\\"}


def debug_escape(text):
    out = []
    for c in text:
        o = ord(c)
        if o in DEBUG_SHORT:
            out.append(DEBUG_SHORT[o])
        elif o != 0x20 and (unicodedata.category(c) in {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs", "Mn", "Me"}
                            or o in OTHER_GRAPHEME_EXTEND):
            out.append(f"\\u{{{o:x}}}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def test_debug_string_of_every_code_point(tool):
    chunks = []
    for start in range(0, 0x110000, 512):
        chunks.append("".join(chr(c) for c in range(start, start + 512) if not 0xD800 <= c <= 0xDFFF))
    rows = run_lines(tool, "--texts", [c.encode("utf-8").hex() for c in chunks])
    for chunk, row in zip(chunks, rows):
        json_text, debug_text, b64 = row.split("\t")
        assert debug_text == debug_escape(chunk), hex(ord(chunk[0]))
        assert json_text == json_escape(chunk), hex(ord(chunk[0]))
        assert json.loads(json_text) == chunk


def test_json_escapes_base64_and_read_back(tool):
    rng = random.Random(SEED + 1)
    texts = ["", "/", "\x7f", "\"\\", "".join(chr(c) for c in range(0x20)), "é€😀"]
    texts += [diff.random_text(rng) for _ in range(3000)]
    blobs = [bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 40))) for _ in range(3000)]
    blobs += [b"", b"\x00", b"\xff\xfe", b"\xfb\xff\xbf"]
    lines = [t.encode("utf-8").hex() for t in texts] + [b.hex() for b in blobs]
    rows = run_lines(tool, "--texts", lines)
    for text, row in zip(texts, rows):
        json_text, _, b64 = row.split("\t")
        assert json_text == json_escape(text)
        assert json.loads(json_text) == text
        assert b64 == base64.b64encode(text.encode("utf-8")).decode()
    for blob, row in zip(blobs, rows[len(texts):]):
        assert row.split("\t")[2] == base64.b64encode(blob).decode()
        assert base64.b64decode(row.split("\t")[2]) == blob


# ---------------------------------------------------------------------------------------------
# Whole messages against python3-protobuf.
#
# KNOWN DIFFERENCES (each asserted below)
# 1. An enum number its enum does not declare: the library writes the number; we fail the whole
#    rendering with "Invalid variant <n>", n being the first such number in declaration order.
# 2. NaN and the infinities: the library writes the strings "NaN", "Infinity", "-Infinity"; we write
#    null.
# 3. A singular float holding -0.0: the library writes it; we leave it out, as any float equal to 0.
# 4. Key order: the library follows the field numbers; we follow the declaration order.

def first_undeclared(msg):
    """The first undeclared enum number of the message in our writing order, or None."""
    for field in msg.DESCRIPTOR.fields:  # declaration order
        if field.containing_oneof is not None and msg.WhichOneof(field.containing_oneof.name) != field.name:
            continue
        values = getattr(msg, field.name)
        if field.label != diff.FD.LABEL_REPEATED:
            if field.type == diff.FD.TYPE_MESSAGE and not msg.HasField(field.name):
                continue
            values = [values]
        for v in values:
            if field.type == diff.FD.TYPE_ENUM:
                if field.containing_oneof is None and field.label != diff.FD.LABEL_REPEATED and v == 0:
                    continue
                if v not in field.enum_type.values_by_number:
                    return v
            elif field.type == diff.FD.TYPE_MESSAGE:
                found = first_undeclared(v)
                if found is not None:
                    return found
    return None


def expected_dict(msg):
    """The library's dictionary with the known differences 2 and 3 applied."""
    raw = json_format.MessageToDict(msg)

    def fix(m, d):
        out = {}
        for field in m.DESCRIPTOR.fields:
            key = field.json_name
            if key not in d:
                continue
            v = d[key]
            if field.type == diff.FD.TYPE_FLOAT:
                if field.label == diff.FD.LABEL_REPEATED:
                    v = [None if isinstance(x, str) else x for x in v]
                elif isinstance(v, str):
                    v = None  # difference 2
                elif v == 0 and field.containing_oneof is None:
                    continue  # difference 3: -0.0
            elif field.type == diff.FD.TYPE_MESSAGE:
                sub = getattr(m, field.name)
                v = [fix(s, x) for s, x in zip(sub, v)] if field.label == diff.FD.LABEL_REPEATED else fix(sub, v)
            out[key] = v
        return out

    return fix(msg, raw)


def same_json(a, b):
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None or isinstance(a, str) or isinstance(b, str):
            return a == b
        return struct.pack("<f", a) == struct.pack("<f", b)
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    return a == b and type(a) is type(b)


def declaration_order_holds(m, d):
    keys = [f.json_name for f in m.DESCRIPTOR.fields if f.json_name in d]
    if list(d.keys()) != keys:
        return False
    for field in m.DESCRIPTOR.fields:
        if field.type == diff.FD.TYPE_MESSAGE and field.json_name in d:
            sub = getattr(m, field.name)
            pairs = zip(sub, d[field.json_name]) if field.label == diff.FD.LABEL_REPEATED else [(sub, d[field.json_name])]
            if not all(declaration_order_holds(s, x) for s, x in pairs):
                return False
    return True


def generated_types(module):
    """Every message type the generator emits (the enum-scope wrappers are none)."""
    every = []

    def walk(desc):
        if not (len(desc.fields) == 0 and len(desc.enum_types) == 1 and not desc.nested_types
                and desc.GetOptions().ListFields()):
            every.append(desc)
        for nested in desc.nested_types:
            walk(nested)

    for desc in module.DESCRIPTOR.message_types_by_name.values():
        walk(desc)
    return every


def test_json_against_the_library(tool, modules):
    rng = random.Random(SEED + 2)
    cases = []
    for module in modules:
        for desc in generated_types(module):
            cls = diff.message_class(module, desc)
            for _ in range(max(COUNT // 8, 20)):
                msg = cls()
                diff.fill(rng, msg, 0)
                cases.append(msg)
    rows = run_lines(tool, "--json", [f"{m.DESCRIPTOR.full_name} {m.SerializeToString().hex()}" for m in cases])
    seen = {"failed": 0, "rendered": 0, "reordered": 0}
    for msg, row in zip(cases, rows):
        bad = first_undeclared(msg)
        if bad is not None:  # difference 1
            assert row == f"err\tInvalid variant {bad}", (msg.DESCRIPTOR.full_name, row)
            seen["failed"] += 1
            continue
        assert row.startswith("ok "), (msg.DESCRIPTOR.full_name, row)
        text = row[3:]
        ours = json.loads(text, object_pairs_hook=dict)
        want = expected_dict(msg)
        assert same_json(ours, want), (msg.DESCRIPTOR.full_name, text, want)
        assert declaration_order_holds(msg, ours), text  # difference 4
        seen["rendered"] += 1
        lib_keys = list(json_format.MessageToDict(msg).keys())
        if [k for k in lib_keys if k in ours] != [k for k in ours if k in lib_keys]:
            seen["reordered"] += 1
    # The random messages reach both outcomes and messages whose key order differs from the library's.
    assert seen["failed"] > 50 and seen["rendered"] > 500 and seen["reordered"] > 0, seen


# ---------------------------------------------------------------------------------------------
# Debug text of whole messages against a renderer written here from the schema descriptors.

def option(options, name):
    for fd, value in options.ListFields():
        if fd.name == name:
            return value
    return None


def upper_camel(snake):
    return "".join(word.capitalize() for word in snake.split("_"))


def debug_enum(enum_type, number):
    value = enum_type.values_by_number.get(number)
    if value is None:
        return str(number)
    return option(value.GetOptions(), "debug_name") or upper_camel(value.name)


def debug_scalar(field, v):
    t = field.type
    if t == diff.FD.TYPE_MESSAGE:
        return debug_message(v)
    if t == diff.FD.TYPE_ENUM:
        return debug_enum(field.enum_type, v)
    if t == diff.FD.TYPE_BOOL:
        return "true" if v else "false"
    if t == diff.FD.TYPE_FLOAT:
        return expected_forms(struct.unpack(">I", struct.pack(">f", v))[0])[1]
    if t == diff.FD.TYPE_STRING:
        return debug_escape(v)
    if t == diff.FD.TYPE_BYTES:
        return "[" + ", ".join(str(b) for b in v) + "]"
    return str(v)


def debug_message(msg):
    desc = msg.DESCRIPTOR
    parts, done = [], set()
    for field in desc.fields:  # declaration order; a oneof stands where its first member does
        oneof = field.containing_oneof
        if oneof is not None:
            if oneof.name in done:
                continue
            done.add(oneof.name)
            which = msg.WhichOneof(oneof.name)
            if which is None:
                value = "None"
            else:
                member = desc.fields_by_name[which]
                value = f"Some({upper_camel(which)}({debug_scalar(member, getattr(msg, which))}))"
            parts.append(f"{oneof.name}: {value}")
            continue
        label = option(field.GetOptions(), "debug_label") or field.name
        v = getattr(msg, field.name)
        if field.label == diff.FD.LABEL_REPEATED:
            value = "[" + ", ".join(debug_scalar(field, e) for e in v) + "]"
        elif field.type == diff.FD.TYPE_MESSAGE:
            value = f"Some({debug_message(v)})" if msg.HasField(field.name) else "None"
        else:
            value = debug_scalar(field, v)
        parts.append(f"{label}: {value}")
    return desc.name + (" { " + ", ".join(parts) + " }" if parts else "")


def test_debug_text_of_every_message_type(tool, modules):
    """Random messages of every type, rendered by our debug writers and by debug_message above:
    every field in declaration order, escaped labels, None/Some, oneof members, enum debug names
    and unnamed numbers, byte lists, and the float and string rules checked above."""
    rng = random.Random(SEED + 3)
    cases = []
    for module in modules:
        for desc in generated_types(module):
            cls = diff.message_class(module, desc)
            for _ in range(20):
                msg = cls()
                diff.fill(rng, msg, 0)
                cases.append(msg)
    rows = run_lines(tool, "--debug", [f"{m.DESCRIPTOR.full_name} {m.SerializeToString().hex()}" for m in cases])
    wrong = [(m.DESCRIPTOR.full_name, row, "ok " + debug_message(m)) for m, row in zip(cases, rows)
             if row != "ok " + debug_message(m)]
    assert not wrong, wrong[:3]
    # The random messages reach the labels and forms that differ from the plain rule.
    texts = "\n".join(rows)
    for piece in ("r#type: ", "Some(NextOffsetExpected(", "Some(FirmwareInfoErrcode(", ": NaN", ": None", "\\u{"):
        assert piece in texts, piece
