// libFuzzer target: arbitrary bytes decoded as every top-level message of every schema (and of
// protogen's test schema); whatever decodes must re-encode to bytes that decode to the same
// message and re-encode identically. The same bytes, read as one packed run of each numeric
// kind, must give what the element-wise reads give. Built and run by fuzz/run.sh.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "generated/all_schemas.hpp"
#include "generated/kinds_proto.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view type) {
  __builtin_printf("proto_decode_fuzz: %s (%.*s)\n", what, static_cast<int>(type.size()), type.data());
  std::abort();
}

template <class M>
void check(std::span<const std::uint8_t> bytes) {
  auto decoded = M::decode(bytes);
  if (!decoded) {
    // The error is well formed: a known description, pairs with names.
    const auto& error = decoded.error();
    if (error.description().empty()) fail("empty description", M::kFullName);
    for (const auto& pair : error.stack()) {
      if (pair.message.empty() || pair.field.empty()) fail("empty stack pair", M::kFullName);
    }
    const std::string text = error.debug_text();
    if (text.rfind("DecodeError { description: \"", 0) != 0) fail("debug text", M::kFullName);
    return;
  }
  const M& m = *decoded;
  const auto encoded = m.encode();
  if (encoded.size() != m.encoded_len()) fail("encoded_len differs from encode", M::kFullName);
  auto again = M::decode(encoded);
  if (!again) fail("our own encoding does not decode", M::kFullName);
  if (!(*again == m)) fail("decode(encode(m)) != m", M::kFullName);
  if (again->encode() != encoded) fail("re-encoding differs", M::kFullName);
  const M copy = m.clone();
  if (!(copy == m)) fail("clone differs", M::kFullName);
  // Both text forms of whatever decodes: the JSON either renders whole or fails with the one
  // failure it has; the debug text always renders and starts with the type name.
  const auto json = m.to_json();
  if (json ? (json->empty() || json->front() != '{' || json->back() != '}')
           : json.error().message.rfind("Invalid variant ", 0) != 0) {
    fail("JSON", M::kFullName);
  }
  if (m.debug_text().rfind(M::kName, 0) != 0) fail("debug text of the message", M::kFullName);
}

// The bytes as a packed run (length first): the bulk steps of merge_repeated must append the
// same elements, fail the same way and stop at the same place as reads one element at a time.
template <class K>
void check_packed_run(std::span<const std::uint8_t> bytes, std::string_view kind) {
  using T = typename K::type;
  vexa::wire::Reader bulk(bytes), each(bytes);
  std::vector<T> bulk_values(3), each_values(3);
  const bool bulk_ok = vexa::wire::merge_repeated<K>(bulk, vexa::wire::WireType::LengthDelimited, bulk_values);
  const std::uint8_t* limit;
  const bool each_ok = each.read_limit(limit) && vexa::wire::packed::append_each<K>(each, limit, each_values);
  if (bulk_ok != each_ok || bulk.pos() != each.pos()) fail("packed run: outcome", kind);
  if (bulk_values.size() != each_values.size() ||
      std::memcmp(bulk_values.data(), each_values.data(), bulk_values.size() * sizeof(T)) != 0) {
    fail("packed run: elements", kind);
  }
  if (!bulk_ok && !(std::move(bulk).take_error() == std::move(each).take_error())) fail("packed run: error", kind);
}

enum class Shade : std::int32_t {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto each = [&](auto type) { check<typename decltype(type)::type>(bytes); };
  vexa::generated::visit_all_root_message_types(each);
  vexa::kinds_proto::visit_root_message_types(each);
  check_packed_run<vexa::wire::Uint32>(bytes, "uint32");
  check_packed_run<vexa::wire::Int32>(bytes, "int32");
  check_packed_run<vexa::wire::Uint64>(bytes, "uint64");
  check_packed_run<vexa::wire::Enum<Shade>>(bytes, "enum");
  check_packed_run<vexa::wire::Float>(bytes, "float");
  return 0;
}
