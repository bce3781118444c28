// The way back from the bridge's workers to an event loop: ended operations are queued without
// the interpreter lock, and the loop's own thread settles their futures in batches.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/bridge.hpp"
#include "python/py.hpp"
#include "utils/forks.hpp"
#include "utils/ready_host.hpp"

namespace vexa::py {

// One per event loop. A worker that ends an operation only queues it and, when the queue was
// idle, wakes the loop through one descriptor that the loop watches (loop.add_reader); the loop's
// thread then converts every queued outcome and settles every future in one pass. No worker
// waits for the interpreter lock, however many operations end at once, and a batch costs the
// loop one wake-up.
//
// The descriptor the loop watches is an epoll set: it holds the wake-up, and also the ports that
// operations of this loop wait on (see utils::ReadyHost). A reply then wakes the loop itself, and
// the loop's thread reads it and carries its operation on up to its next wait or its end,
// settling the future in the same pass: no worker is woken for it.
//
// The loop's reader holds the queue; when the loop closes (its selector drops the reader), the
// queue closes too, and what arrives later is dropped, as a closed loop cannot run callbacks.
//
// A loop that watches no descriptors (one without add_reader, such as a proactor loop) is woken
// through call_soon_threadsafe instead, still once per batch: the waking worker then takes the
// interpreter lock for that one call. Such a queue holds its loop and lives as long as an
// operation or a pending drain needs it; a refused wake-up (the loop is closed) closes it.
class LoopCompletions final : public utils::ReadyHost, public std::enable_shared_from_this<LoopCompletions> {
 public:
  // The queue of `loop`, the running loop of this thread: made and registered with the loop on
  // first use. Interpreter lock held; throws ErrorSet when the loop refuses the reader.
  static std::shared_ptr<LoopCompletions> of(PyObject* loop);

  LoopCompletions(const LoopCompletions&) = delete;
  LoopCompletions& operator=(const LoopCompletions&) = delete;
  ~LoopCompletions();

  // Any thread, with or without the interpreter lock: `future` (a reference, taken over) is to
  // end with what the operation ended with: `error` if set, else `outcome`. `done_callback` (a
  // reference, taken over; may be null) is the future's own callback for cancellation: it is
  // taken off before the future is settled, as nothing can cancel a settled future, and the loop
  // would otherwise schedule and run it for nothing.
  void push(PyObject* future, PyObject* done_callback, std::exception_ptr error, Outcome outcome);
  // The same, on the thread running `loop` (this queue's loop), for an operation that ended
  // during its start: the loop is asked to settle it with a call it runs soon, which costs no
  // descriptor write and no wake-up. Interpreter lock held. False with the error set when the
  // loop's call_soon raised (a signal's handler that ran inside it): the caller raises it; the
  // future is settled all the same.
  bool push_here(PyObject* loop, PyObject* future, PyObject* done_callback, std::exception_ptr error, Outcome outcome);

  // This queue as the host of reads that its loop's operations start, or null for a loop that
  // watches no descriptors.
  std::shared_ptr<utils::ReadyHost> ready_host();

  bool watch(int fd, std::weak_ptr<utils::ReadyWaiter> waiter) override;
  void forget(int fd) override;

 private:
  struct Ended {
    PyObject* future;         // owned
    PyObject* done_callback;  // owned, or null
    std::exception_ptr error;
    Outcome outcome;
  };

  LoopCompletions(int fd, int set) : fd_(fd), set_(set) {}
  // A queue whose descriptor `loop` watches, or null for a loop that watches no descriptors.
  static std::shared_ptr<LoopCompletions> with_reader(PyObject* loop);

  // On the loop's thread: hands every watched port that has bytes to its waiter.
  void run_ready_ports();

  // Wakes the loop for a batch: the descriptor, or a call that the loop runs soon.
  void wake();

  // On the loop's thread, interpreter lock held: carries ready ports' operations on, then
  // settles everything queued.
  void drain();
  // The second half of drain(): settles everything queued.
  void settle_queued();
  // Queues an ended operation; true when the loop must be asked for a drain.
  bool enqueue(PyObject*& future, PyObject* done_callback, std::exception_ptr error, Outcome outcome, bool wake);
  // The loop has dropped the reader: from now on nothing is queued. Interpreter lock held.
  void close();

  // A drain function: bound to a capsule that holds the queue. As the loop's reader it goes when
  // the loop drops the reader, and closes the queue; as a pending call (for a loop without
  // descriptors) it keeps the queue until the call has run or the loop has dropped it.
  static Ref drain_function(std::shared_ptr<LoopCompletions> queue, const char* capsule_name);
  static std::shared_ptr<LoopCompletions>* held_queue(PyObject* capsule);
  static PyObject* drain_entry(PyObject* capsule, PyObject* unused);
  static void capsule_gone(PyObject* capsule);
  static PyMethodDef drain_def_;

  const int fd_;   // an eventfd: written once per idle-to-busy change, read by each drain; or -1
  const int set_;  // the epoll set the loop watches: fd_ and the watched ports; or -1
  // A forked child shares the kernel's objects behind fd_ and set_ with the parent that made them:
  // there the queue leaves them alone, so the parent's wake-ups and watched ports stay the parent's.
  const unsigned generation_ = utils::fork_generation();
  bool inherited() const { return generation_ != utils::fork_generation(); }
  PyObject* loop_ = nullptr;  // without a descriptor: the loop to ask (owned)
  // Taken by every fork, so that a child finds the queue whole and the lock free.
  utils::ProcessLock mutex_;
  std::vector<Ended> queued_;
  std::vector<Ended> draining_;  // the loop's thread only: the batch being settled, kept for its capacity
  std::vector<std::shared_ptr<utils::ReadyWaiter>> ready_;  // the loop's thread only: ports with bytes
  bool wake_pending_ = false;                               // written since the last drain took the queue
  bool closed_ = false;
  std::unordered_map<int, std::weak_ptr<utils::ReadyWaiter>> watched_;  // under mutex_
};

}  // namespace vexa::py
