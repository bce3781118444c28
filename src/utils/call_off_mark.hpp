// The mark of a given-up start, which what the start produced carries to where it meets user code.
#pragma once

#include <mutex>
#include <utility>

namespace vexa::utils {

// Whether the starts that hold something have all been given up. Every message a start's parser
// publishes carries the mark of what published it, so whatever hands a message to user code asks
// at that moment: a message of a called-off start is dropped there, even one parsed before the
// call-off. A mark is held by one start when made; a later start that shares what the first one
// started (a receive task on a connection both use) joins it, and the mark is called off once
// every holder has called it off.
class CallOffMark {
 public:
  bool called_off() const {
    std::lock_guard lock(gate_);
    return holders_ == 0;
  }

  // One more holder; false once the mark is called off, which nobody joins again.
  bool join() {
    std::lock_guard lock(gate_);
    if (holders_ == 0) return false;
    ++holders_;
    return true;
  }

  // One holder lets go, once each; true when it was the last.
  bool call_off() {
    std::lock_guard lock(gate_);
    return holders_ != 0 && --holders_ == 0;
  }

  // Runs `f` unless the mark is called off; a call-off made meanwhile waits for `f` to end, so
  // nothing `f` leaves behind is seen after the call-off returns. `f` must neither wait nor take
  // the interpreter lock (a call-off is made under it).
  template <class F>
  bool unless_called_off(F&& f) const {
    std::lock_guard lock(gate_);
    if (holders_ == 0) return false;
    std::forward<F>(f)();
    return true;
  }

 private:
  mutable std::mutex gate_;
  int holders_ = 1;
};

}  // namespace vexa::utils
