// Texts for the outcomes of a broadcast receive, as log records show them.
#include "utils/broadcast.hpp"

namespace vexa::utils {

namespace {
struct Describe {
  std::string operator()(const Lagged& lagged) const {
    return "lagged by " + std::to_string(lagged.skipped) + " messages";
  }
  std::string operator()(Closed) const { return "channel closed"; }
  std::string operator()(Empty) const { return "channel empty"; }
};
}  // namespace

std::string describe(const RecvError& error) { return std::visit(Describe{}, error); }
std::string describe(const TryRecvError& error) { return std::visit(Describe{}, error); }

}  // namespace vexa::utils
