#!/usr/bin/python3
"""protogen: C++ message code from a .proto schema, through protoc's descriptor set.

    protoc -I SCHEMAS --include_imports --descriptor_set_out=X.pb SCHEMAS/name_proto.proto
    protogen.py --descriptor-set X.pb --file name_proto.proto --out-dir GEN

writes GEN/generated/name_proto.hpp and GEN/generated/name_proto.cpp (namespace
vexa::<package>, which must be the file's name), and

    protogen.py --aggregate GEN orvik_proto tutel_proto

writes GEN/generated/all_schemas.hpp, which includes them and visits all their message types. python3-protobuf is used here, at build time, only to read the descriptor
set; the generated code needs no protobuf library.
"""

from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from google.protobuf import descriptor_pb2  # noqa: E402

from protogen_cpp import CppEmitter  # noqa: E402
from protogen_model import SchemaError, load_schema  # noqa: E402


def write_file(path: str, text: str) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def aggregate(out_dir: str, stems: list[str]) -> str:
    """generated/all_schemas.hpp: includes every generated schema and visits all their types."""
    lines = [
        "// Every generated schema of this build, written by tools/protogen/protogen.py --aggregate.",
        "#pragma once",
        "",
    ]
    lines += [f'#include "generated/{stem}.hpp"' for stem in stems]
    lines += ["", "namespace vexa::generated {", ""]
    for name, visitor, what in [("visit_all_message_types", "visit_message_types", "every message type"),
                                ("visit_all_root_message_types", "visit_root_message_types",
                                 "the top-level message types")]:
        lines += [f"// Calls f(std::type_identity<M>{{}}) for {what} of every schema.",
                  "template <class F>", f"constexpr void {name}(F&& f) {{"]
        lines += [f"  ::vexa::{stem}::{visitor}(f);" for stem in stems]
        lines += ["}", ""]
    lines += ["}  // namespace vexa::generated", ""]
    path = os.path.join(out_dir, "generated", "all_schemas.hpp")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_file(path, "\n".join(lines))
    return path


def main(argv: list[str]) -> int:
    if argv[:1] == ["--aggregate"]:
        if len(argv) < 2:
            print("usage: protogen.py --aggregate OUT_DIR STEM...", file=sys.stderr)
            return 2
        aggregate(argv[1], argv[2:])
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--descriptor-set", required=True, help="protoc --descriptor_set_out file")
    parser.add_argument("--file", required=True, help="the schema's name in the set, e.g. orvik_proto.proto")
    parser.add_argument("--out-dir", required=True, help="writes <out-dir>/generated/<stem>.hpp/.cpp")
    args = parser.parse_args(argv)

    with open(args.descriptor_set, "rb") as f:
        fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    try:
        schema = load_schema(fds, args.file)
    except SchemaError as e:
        print(f"protogen: error: {e}", file=sys.stderr)
        return 1

    stem = os.path.splitext(os.path.basename(args.file))[0]
    if schema.package != stem:
        # The build derives the C++ namespace of a schema file from its name.
        print(f"protogen: error: {args.file}: the package must be named like the file ({stem})", file=sys.stderr)
        return 1
    out_dir = os.path.join(args.out_dir, "generated")
    os.makedirs(out_dir, exist_ok=True)
    emitter = CppEmitter(schema, os.path.basename(args.file))
    write_file(os.path.join(out_dir, stem + ".hpp"), emitter.header())
    write_file(os.path.join(out_dir, stem + ".cpp"), emitter.source(f"generated/{stem}.hpp"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
