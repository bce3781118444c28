#include "python/rows.hpp"
#include "utils/forks.hpp"

#include <deque>
#include <mutex>

namespace vexa::py::rows {

namespace {

// Documentation texts live as long as the method tables that point at them: for the process.
const char* keep(std::string text) {
  static auto* mutex = new utils::ProcessLock();  // taken around a fork
  static auto* texts = new std::deque<std::string>();
  std::lock_guard lock(*mutex);
  return texts->emplace_back(std::move(text)).c_str();
}

std::string parameter_list(bool is_method, std::span<const Param> params) {
  std::string out = is_method ? "($self" : "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0 || is_method) out += ", ";
    out += params[i].name;
    if (!params[i].required) out += "=None";
  }
  return out + ")";
}

}  // namespace

const char* render_doc(const char* name, bool is_method, std::span<const Param> params, const char* doc) {
  return keep(std::string(name) + parameter_list(is_method, params) + "\n--\n\n" + doc);
}

const char* render_parameters(std::span<const Param> params) { return keep(parameter_list(false, params)); }

}  // namespace vexa::py::rows
