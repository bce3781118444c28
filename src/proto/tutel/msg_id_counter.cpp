/*
 * Keeps the shared counter in a function-local static, whose construction is thread-safe.
 */
#include "proto/tutel/msg_id_counter.hpp"

namespace vexa::proto::tutel {

TutelMsgIdCounter& tutel_msg_id_counter() {
  static TutelMsgIdCounter counter;
  return counter;
}

}  // namespace vexa::proto::tutel
