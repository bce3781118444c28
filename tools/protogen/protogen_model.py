"""The schema model: one .proto file of a FileDescriptorSet, checked and named for C++.

Everything an emitter needs is here (message and field names, kinds, labels, debug names,
C++ names, encode order), so the codec emitter and the later debug-text and JSON emitters read
the same facts. Anything the device protocol's wire rules do not cover is refused with a
message naming the file, message and field.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field as dc_field
from typing import Optional, Union

from google.protobuf import descriptor_pb2

FDP = descriptor_pb2.FieldDescriptorProto

# Proto kind -> our kind name. Only the kinds the device protocol uses are supported.
SUPPORTED_KINDS = {
    FDP.TYPE_UINT32: "uint32",
    FDP.TYPE_INT32: "int32",
    FDP.TYPE_UINT64: "uint64",
    FDP.TYPE_BOOL: "bool",
    FDP.TYPE_FLOAT: "float",
    FDP.TYPE_STRING: "string",
    FDP.TYPE_BYTES: "bytes",
    FDP.TYPE_ENUM: "enum",
    FDP.TYPE_MESSAGE: "message",
}
NUMERIC_KINDS = {"uint32", "int32", "uint64", "bool", "float", "enum"}
DELIMITED_KINDS = {"string", "bytes"}

# The annotations of vexa_options.proto, looked up by name in the descriptor set.
OPTION_DEBUG_NAME = "vexa.debug_name"
OPTION_DEBUG_LABEL = "vexa.debug_label"
OPTION_ENUM_SCOPE = "vexa.enum_scope"


class SchemaError(Exception):
    pass


def upper_camel(name: str) -> str:
    """UpperCamelCase, the debug names' default, with these word boundaries.

    Words are split at non-alphanumeric characters, after a lower-case letter followed by an
    upper-case one, and before the last capital of a run followed by a lower-case letter
    (HTTPServer -> HTTP, Server); digits never start a word. Each word is then written with
    its first character upper case and the rest lower case: ACC_SR_12_5 -> AccSr125,
    LED_MODE_BLINK0_5HZ -> LedModeBlink05hz, next_offset_expected -> NextOffsetExpected.
    """
    words = []
    for part in re.split(r"[^0-9A-Za-z]+", name):
        if not part:
            continue
        start = 0
        mode = None  # "lower", "upper" or None (at a boundary)
        for i, c in enumerate(part):
            if i + 1 == len(part):
                words.append(part[start:])
                break
            nxt = part[i + 1]
            next_mode = "lower" if c.islower() else "upper" if c.isupper() else mode
            if next_mode == "lower" and nxt.isupper():
                words.append(part[start:i + 1])
                start = i + 1
                mode = None
            elif mode == "upper" and c.isupper() and nxt.islower():
                words.append(part[start:i])
                start = i
                mode = None
            else:
                mode = next_mode
    return "".join(w[:1].upper() + w[1:].lower() for w in words if w)


CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq final override import module NULL
""".split())

# Names the generated structs use for themselves; a field with one of these names gets a '_'.
RESERVED_MEMBERS = {
    "kName", "kFullName", "kHoldsMessages", "encoded_len", "encode", "encode_append", "encode_raw", "decode",
    "merge", "merge_from", "clone", "serialize_json", "to_json", "write_json", "fmt_debug",
    "append_debug_text", "debug_text",
}


def cpp_identifier(name: str) -> str:
    if name in CPP_KEYWORDS or name in RESERVED_MEMBERS or name.startswith("_") or "__" in name:
        return name + "_"
    return name


# ---------------------------------------------------------------------------------------------

@dataclass
class EnumValue:
    name: str          # proto name, upper case
    number: int
    debug_name: str
    cpp_name: str      # the C++ enumerator


@dataclass
class Enum:
    name: str                      # the enum's own name
    full_name: str                 # ".pkg.Outer.Name" as in the descriptor
    cpp_name: str                  # flattened C++ name (Outer_Name)
    parent: Optional["Message"]    # enclosing message (scope wrappers skipped), None at top
    values: list[EnumValue]


@dataclass
class Field:
    name: str                      # proto name, snake_case
    number: int
    kind: str                      # one of SUPPORTED_KINDS' values
    repeated: bool
    label: str                     # the debug label (debug text, decode-error pairs)
    json_name: str
    cpp_name: str                  # C++ member (or oneof accessor suffix)
    enum: Optional[Enum] = None
    message: Optional["Message"] = None
    oneof: Optional["Oneof"] = None
    oneof_index: int = 0           # 1-based position in its oneof (the variant index)

    @property
    def is_message(self) -> bool:
        return self.kind == "message"


@dataclass
class Oneof:
    name: str
    label: str                     # the name that decode-error pairs carry
    cpp_name: str                  # the C++ member
    cpp_class: str                 # the nested C++ class (UpperCamel of the name)
    fields: list[Field] = dc_field(default_factory=list)


Member = Union[Field, Oneof]


@dataclass
class Message:
    name: str
    full_name: str
    proto_full_name: str           # "pkg.Outer.Name"
    cpp_name: str
    parent: Optional["Message"]
    members: list[Member] = dc_field(default_factory=list)   # declaration order
    fields: list[Field] = dc_field(default_factory=list)     # declaration order, oneof members too
    nested_messages: list["Message"] = dc_field(default_factory=list)
    nested_enums: list[Enum] = dc_field(default_factory=list)
    is_root: bool = False

    @property
    def encode_order(self) -> list[Field]:
        """Fields in ascending number order (the order of encoding)."""
        return sorted(self.fields, key=lambda f: f.number)

    def dependencies(self) -> list["Message"]:
        return [f.message for f in self.fields if f.message is not None]


@dataclass
class Schema:
    file_name: str
    package: str
    namespace: str                 # C++ namespace, "vexa::<package>"
    messages: list[Message]        # every message, definition order (dependencies first)
    enums: list[Enum]

    @property
    def roots(self) -> list[Message]:
        return [m for m in self.messages if m.is_root]


# ---------------------------------------------------------------------------------------------

def _read_varint(data: bytes, pos: int) -> tuple[int, int]:
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def _extension_values(options, number: int) -> list:
    """The values of extension field `number` in an options message (kept as unknown fields)."""
    if options is None:
        return []
    data = options.SerializeToString()
    pos, found = 0, []
    while pos < len(data):
        key, pos = _read_varint(data, pos)
        wire, num = key & 7, key >> 3
        if wire == 0:
            value, pos = _read_varint(data, pos)
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = _read_varint(data, pos)
            value, pos = data[pos:pos + length], pos + length
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise SchemaError("unexpected group in options")
        if num == number:
            found.append(value)
    return found


class _Options:
    def __init__(self, fds: descriptor_pb2.FileDescriptorSet):
        self.numbers = {}
        for f in fds.file:
            for ext in f.extension:
                self.numbers[f"{f.package}.{ext.name}"] = ext.number

    def string(self, options, name: str) -> Optional[str]:
        number = self.numbers.get(name)
        if number is None:
            return None
        values = _extension_values(options, number)
        return values[-1].decode("utf-8") if values else None

    def flag(self, options, name: str) -> bool:
        number = self.numbers.get(name)
        if number is None:
            return False
        values = _extension_values(options, number)
        return bool(values and values[-1])


def load_schema(fds: descriptor_pb2.FileDescriptorSet, file_name: str) -> Schema:
    files = [f for f in fds.file if f.name == file_name]
    if not files:
        raise SchemaError(f"{file_name}: not in the descriptor set")
    fdp = files[0]
    where = fdp.name
    if fdp.syntax != "proto3":
        raise SchemaError(f"{where}: only proto3 schemas are supported")
    if not fdp.package:
        raise SchemaError(f"{where}: a package is required (it names the C++ namespace)")
    if fdp.extension:
        raise SchemaError(f"{where}: extensions are not supported in a message schema")
    opts = _Options(fds)

    messages_by_name: dict[str, Message] = {}
    enums_by_name: dict[str, Enum] = {}
    all_messages: list[Message] = []
    all_enums: list[Enum] = []
    pending_fields: list[tuple[Message, FDP]] = []
    scope_wrappers: set[str] = set()

    def add_enum(edp, full_prefix: str, parent: Optional[Message], cpp_prefix: str):
        full = f"{full_prefix}.{edp.name}"
        if edp.options.allow_alias:
            raise SchemaError(f"{where}: enum {edp.name}: allow_alias is not supported")
        values = []
        for v in edp.value:
            debug = opts.string(v.options, OPTION_DEBUG_NAME) or upper_camel(v.name)
            values.append(EnumValue(v.name, v.number, debug, cpp_identifier(debug)))
        seen = {}
        for v in values:
            if v.cpp_name in seen:
                raise SchemaError(f"{where}: enum {edp.name}: values {seen[v.cpp_name]} and {v.name} "
                                  f"share the debug name {v.debug_name}")
            seen[v.cpp_name] = v.name
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", v.cpp_name):
                raise SchemaError(f"{where}: enum {edp.name}: debug name {v.debug_name!r} is no identifier")
        enum = Enum(edp.name, full, cpp_prefix + edp.name, parent, values)
        enums_by_name[full] = enum
        all_enums.append(enum)
        if parent is not None:
            parent.nested_enums.append(enum)

    def add_message(dp, full_prefix: str, parent: Optional[Message], cpp_prefix: str):
        full = f"{full_prefix}.{dp.name}"
        if opts.flag(dp.options, OPTION_ENUM_SCOPE):
            if dp.field or dp.nested_type or dp.oneof_decl or len(dp.enum_type) != 1:
                raise SchemaError(f"{where}: {dp.name}: an enum_scope message holds exactly one enum "
                                  "and nothing else")
            scope_wrappers.add(full)
            # The enum takes the wrapper's place: same parent, same C++ prefix.
            add_enum(dp.enum_type[0], full, parent, cpp_prefix)
            return
        if dp.options.map_entry:
            raise SchemaError(f"{where}: {dp.name}: map fields are not supported")
        if dp.extension or dp.extension_range:
            raise SchemaError(f"{where}: {dp.name}: extensions are not supported")
        msg = Message(dp.name, full, full.lstrip("."), cpp_prefix + dp.name, parent)
        messages_by_name[full] = msg
        all_messages.append(msg)
        if parent is not None:
            parent.nested_messages.append(msg)
        for nested in dp.nested_type:
            add_message(nested, full, msg, msg.cpp_name + "_")
        for edp in dp.enum_type:
            add_enum(edp, full, msg, msg.cpp_name + "_")
        pending_fields.append((msg, dp))

    prefix = "." + fdp.package
    for dp in fdp.message_type:
        add_message(dp, prefix, None, "")
    for edp in fdp.enum_type:
        add_enum(edp, prefix, None, "")

    for msg, dp in pending_fields:
        oneofs = []
        for od in dp.oneof_decl:
            oneofs.append(Oneof(od.name, od.name, cpp_identifier(od.name), upper_camel(od.name)))
        placed_oneofs = set()
        for fd in dp.field:
            at = f"{where}: {msg.name}.{fd.name}"
            if fd.proto3_optional:
                raise SchemaError(f"{at}: proto3 optional scalars are not supported")
            kind = SUPPORTED_KINDS.get(fd.type)
            if kind is None:
                raise SchemaError(f"{at}: kind {FDP.Type.Name(fd.type)} is not supported "
                                  "(device protocol kinds only)")
            repeated = fd.label == FDP.LABEL_REPEATED
            if repeated and fd.options.HasField("packed") and not fd.options.packed:
                raise SchemaError(f"{at}: packed=false is not supported (numeric lists are written packed)")
            if fd.number < 1 or fd.number > 536870911 or 19000 <= fd.number <= 19999:
                raise SchemaError(f"{at}: field number {fd.number} is out of range")
            if fd.name.endswith("_"):
                raise SchemaError(f"{at}: field names ending in '_' are not supported "
                                  "(the generated code keeps them for its own names)")
            label = opts.string(fd.options, OPTION_DEBUG_LABEL) or fd.name
            f = Field(fd.name, fd.number, kind, repeated, label, fd.json_name, cpp_identifier(fd.name))
            if kind == "enum":
                f.enum = enums_by_name.get(fd.type_name)
                if f.enum is None:
                    raise SchemaError(f"{at}: enum {fd.type_name} is not defined in {where}")
            elif kind == "message":
                if fd.type_name in scope_wrappers:
                    raise SchemaError(f"{at}: {fd.type_name} is an enum_scope wrapper, not a message")
                f.message = messages_by_name.get(fd.type_name)
                if f.message is None:
                    raise SchemaError(f"{at}: message {fd.type_name} is not defined in {where}")
            if fd.HasField("oneof_index"):
                if repeated:
                    raise SchemaError(f"{at}: a repeated oneof member cannot be")
                oneof = oneofs[fd.oneof_index]
                f.oneof = oneof
                oneof.fields.append(f)
                f.oneof_index = len(oneof.fields)
                if fd.oneof_index not in placed_oneofs:
                    placed_oneofs.add(fd.oneof_index)
                    msg.members.append(oneof)
            else:
                msg.members.append(f)
            msg.fields.append(f)
        numbers = [f.number for f in msg.fields]
        if len(set(numbers)) != len(numbers):
            raise SchemaError(f"{where}: {msg.name}: duplicate field numbers")
        _check_member_names(where, msg)

    # Roots: the messages that no field of this file holds.
    held = {f.message.full_name for m in all_messages for f in m.fields if f.message is not None}
    for m in all_messages:
        m.is_root = m.full_name not in held

    _check_type_names(where, all_messages, all_enums)
    ordered = _definition_order(where, all_messages)
    return Schema(fdp.name, fdp.package, "vexa::" + fdp.package, ordered, all_enums)


def _check_member_names(where: str, msg: Message) -> None:
    """The C++ names declared inside one struct must be distinct."""
    names = {}

    def claim(name: str, what: str):
        if name in names:
            raise SchemaError(f"{where}: {msg.name}: C++ name {name} used by {names[name]} and {what}")
        names[name] = what

    for m in msg.members:
        if isinstance(m, Field):
            claim(m.cpp_name, f"field {m.name}")
        else:
            claim(m.cpp_name, f"oneof {m.name}")
            claim(m.cpp_class, f"oneof {m.name} (class)")
    for n in msg.nested_messages:
        claim(n.name, f"nested message {n.name}")
    for e in msg.nested_enums:
        claim(e.name, f"nested enum {e.name}")
    if msg.name in names:
        raise SchemaError(f"{where}: {msg.name}: a member may not be named like its message")


def _check_type_names(where: str, messages: list[Message], enums: list[Enum]) -> None:
    seen = {}
    for what, name in [("message", m.cpp_name) for m in messages] + [("enum", e.cpp_name) for e in enums]:
        if name in seen:
            raise SchemaError(f"{where}: C++ name {name} is used by two types ({seen[name]} and {what})")
        seen[name] = what


def _definition_order(where: str, messages: list[Message]) -> list[Message]:
    """Dependencies first: a struct holds the messages of its fields by value."""
    order, state = [], {}

    def visit(m: Message, path: list[str]):
        s = state.get(m.full_name)
        if s == "done":
            return
        if s == "active":
            raise SchemaError(f"{where}: recursive messages are not supported: {' -> '.join(path + [m.name])}")
        state[m.full_name] = "active"
        for d in m.dependencies():
            visit(d, path + [m.name])
        state[m.full_name] = "done"
        order.append(m)

    for m in messages:
        visit(m, [])
    return order
