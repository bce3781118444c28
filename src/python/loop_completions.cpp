#include "python/loop_completions.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "python/errors.hpp"
#include "utils/start_here.hpp"

namespace vexa::py {

namespace {

// The epoll tag of the wake-up descriptor; a watched port is tagged with its descriptor.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

// The queue whose loop's thread is carrying ready ports' operations on right now: what they
// queue is settled in the same drain, so it needs no wake-up.
thread_local const void* t_settling = nullptr;

class SettlingHere {
 public:
  explicit SettlingHere(const void* queue) : saved_(std::exchange(t_settling, queue)) {}
  ~SettlingHere() { t_settling = saved_; }
  SettlingHere(const SettlingHere&) = delete;
  SettlingHere& operator=(const SettlingHere&) = delete;

 private:
  const void* saved_;
};

constexpr const char* kReaderCapsuleName = "vexa.loop_completions";
constexpr const char* kCallCapsuleName = "vexa.loop_completions.call";
constexpr const char* kSoonCapsuleName = "vexa.loop_completions.soon";  // settles only: see push_here

// What a forked child's await of a call its parent started ends with, as a call on an object the
// parent made does.
constexpr const char* kStartedInParent =
    "The call was started before this process was forked: its port and tasks belong to the parent process. "
    "Make it again in this process";

// Takes the pending Python error as an exception object.
PyObject* take_pending_exception() {
  Ref error = fetch_error();
  if (!error) return new_exception(PyExc_SystemError, "attempted to fetch exception but none was set");
  return error.release();
}

// Under the lock: the object to hand to the future and whether it is an exception.
std::pair<PyObject*, bool> python_outcome(std::exception_ptr ep, Outcome& outcome) {
  try {
    if (ep) std::rethrow_exception(ep);
    if (outcome.make_value) {
      PyObject* v = outcome.make_value();
      if (v) return {v, false};
      return {take_pending_exception(), true};
    }
    return {new_exception(PyExc_RuntimeError, outcome.error), true};
  } catch (const ErrorSet&) {
    return {take_pending_exception(), true};
  } catch (const Breakdown& b) {
    return {new_exception(async_panic_type(), b.what()), true};
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::operation_canceled || e.code().value() == ECANCELED) {
      Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
      if (asyncio) {
        Ref cancelled = Ref::steal(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
        if (cancelled) return {PyObject_CallNoArgs(cancelled.get()), true};
      }
      return {take_pending_exception(), true};
    }
    return {new_exception(async_panic_type(), e.what()), true};
  } catch (const std::exception& e) {
    return {new_exception(async_panic_type(), e.what()), true};
  } catch (...) {
    // The interpreter ends this thread at exit from inside the value's Python code; the lock is
    // gone, so nothing may be built for it.
    if (utils::thread_is_being_ended()) throw;
    return {new_exception(async_panic_type(), "unknown C++ exception"), true};
  }
}

// Python code we run on the loop's thread (the loop's call_soon, above all) may be interrupted by
// a signal's handler, which raises there: SystemExit from sys.exit(), KeyboardInterrupt. That
// error is the program's. It is kept in `kept` (the first one, should several come) and raised
// where our code returns to the program, never cleared.
void keep_raised(Ref& kept) {
  Ref raised = fetch_error();
  if (raised && !kept) kept = std::move(raised);
}

// Sets `error` (from fetch_error) as the pending error again, traceback and all.
void raise_again(Ref error) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
  Py_INCREF(type);
  PyObject* tb = PyException_GetTraceback(error.get());
  PyErr_Restore(type, error.release(), tb);
}

// Keeps the pending error when it is no Exception (the control flow of a signal's handler);
// clears any other, which is the named call's own failure and is dealt with where it is made.
void keep_control_flow(Ref& kept) {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return;
  }
  keep_raised(kept);
}

constexpr const char* kOnceCapsuleName = "vexa.loop_completions.once";

// A future's done-callback as settle() has the loop call it: the callback runs once, however many
// times the loop calls this. A signal's handler that raises inside call_soon may do so after the
// call was queued or before; settle() cannot tell which, and asks again.
PyObject* once_entry(PyObject* capsule, PyObject* future) {
  return guarded([&]() -> PyObject* {
    auto* callback = static_cast<PyObject**>(PyCapsule_GetPointer(capsule, kOnceCapsuleName));
    if (!callback) throw_error_set();
    PyObject* run = std::exchange(*callback, nullptr);
    if (!run) Py_RETURN_NONE;
    UserRef owned{Ref::steal(run)};
    return Ref::check(call1(run, future)).release();
  });
}

void once_gone(PyObject* capsule) {
  {
    EntryScope scope;
    auto* callback = static_cast<PyObject**>(PyCapsule_GetPointer(capsule, kOnceCapsuleName));
    if (!callback) {
      PyErr_Clear();
      return;
    }
    decref_later(*callback);
    delete callback;
  }
  finish_entry_in_dealloc();
}

PyMethodDef once_def{"_vexa_done_callback", &once_entry, METH_O, nullptr};

// Asks `loop` to run `callback(future)` in `context` once, even when call_soon raises (see
// once_entry); what it raises goes to `kept`.
void schedule_once(PyObject* loop, PyObject* future, PyObject* callback, PyObject* context, Ref& kept) {
  static PyObject* call_soon = PyUnicode_InternFromString("call_soon");
  Ref capsule = Ref::steal(PyCapsule_New(new PyObject*(Ref::borrow(callback).release()), kOnceCapsuleName, &once_gone));
  Ref once = capsule ? Ref::steal(PyCFunction_NewEx(&once_def, capsule.get(), nullptr)) : Ref();
  Ref method = once ? Ref::steal(PyObject_GetAttr(loop, call_soon)) : Ref();
  Ref args = method ? Ref::steal(PyTuple_Pack(2, once.get(), future)) : Ref();
  Ref kwargs;
  if (args && context && context != Py_None) {
    kwargs = Ref::steal(PyDict_New());
    if (kwargs && PyDict_SetItemString(kwargs.get(), "context", context) < 0) kwargs = Ref();
    if (!kwargs) args = Ref();
  }
  if (!args) {
    keep_raised(kept);
    return;
  }
  // A handler that raises each time it runs cannot keep the callback from its loop for long.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()))) return;
    keep_raised(kept);
  }
}

// Settles `future` with what its operation ended with, after taking `done_callback` (if any) off
// it; a future already done (cancelled in the meantime) is left as it is. The future's other
// done-callbacks (the awaiting task's wake-up) are taken off first and handed to the loop here, one
// by one: setting the result would hand them over itself, and an error raised by the loop's
// call_soon (a signal's handler) would make it drop those not yet handed over, leaving the task
// asleep. Returns nothing; an error the program must see goes to `kept`.
void settle(PyObject* future, PyObject* done_callback, std::exception_ptr error, Outcome& outcome, Ref& kept) {
  auto [obj, is_exc] = python_outcome(error, outcome);
  outcome = Outcome{};  // the value's captures are released while the lock is held
  if (!obj) obj = take_pending_exception(), is_exc = true;
  if (!obj) {
    keep_control_flow(kept);
    return;
  }
  Ref value = Ref::steal(obj);
  static PyObject* done_name = PyUnicode_InternFromString("done");
  static PyObject* remove_done_callback = PyUnicode_InternFromString("remove_done_callback");
  static PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  static PyObject* set_result = PyUnicode_InternFromString("set_result");
  static PyObject* callbacks_name = PyUnicode_InternFromString("_callbacks");
  static PyObject* get_loop_name = PyUnicode_InternFromString("get_loop");
  if (done_callback && !Ref::steal(PyObject_CallMethodObjArgs(future, remove_done_callback, done_callback, nullptr))) {
    keep_control_flow(kept);  // left on: it finds the future settled and does nothing
  }
  // (callback, context) pairs, or None when there are none.
  Ref callbacks = Ref::steal(PyObject_GetAttr(future, callbacks_name));
  Ref loop;
  if (!callbacks) {
    keep_control_flow(kept);  // a future without the list: it hands its callbacks over itself
  } else if (callbacks.get() != Py_None && PyList_Size(callbacks.get()) > 0) {
    loop = Ref::steal(PyObject_CallMethodObjArgs(future, get_loop_name, nullptr));
    if (!loop) {
      keep_control_flow(kept);
      callbacks = Ref();
    }
  } else {
    callbacks = Ref();
  }
  if (callbacks) {
    for (Py_ssize_t i = 0; i < PyList_Size(callbacks.get()); ++i) {
      PyObject* pair = PyList_GetItem(callbacks.get(), i);
      PyObject* callback = pair && PyTuple_Check(pair) ? PyTuple_GetItem(pair, 0) : nullptr;
      if (!callback || !Ref::steal(PyObject_CallMethodObjArgs(future, remove_done_callback, callback, nullptr))) {
        keep_control_flow(kept);
      }
    }
  }
  // Called with the object itself: a tuple result, such as (), must not be taken as the argument
  // list.
  if (Ref::steal(PyObject_CallMethodObjArgs(future, is_exc ? set_exception : set_result, value.get(), nullptr))) {
    if (!callbacks) return;
    for (Py_ssize_t i = 0; i < PyList_Size(callbacks.get()); ++i) {
      PyObject* pair = PyList_GetItem(callbacks.get(), i);
      if (!pair || !PyTuple_Check(pair) || PyTuple_Size(pair) < 1) continue;
      PyObject* context = PyTuple_Size(pair) > 1 ? PyTuple_GetItem(pair, 1) : nullptr;
      schedule_once(loop.get(), future, PyTuple_GetItem(pair, 0), context, kept);
    }
    return;
  }
  // Refused: normally because the future was cancelled while the operation ended, which handed its
  // callbacks to the loop then.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    keep_raised(kept);
    return;
  }
  PyObject *type, *exc, *trace;
  PyErr_Fetch(&type, &exc, &trace);
  Ref done = Ref::steal(PyObject_CallMethodObjArgs(future, done_name, nullptr));
  if (done && PyObject_IsTrue(done.get()) == 1) {
    Py_XDECREF(type);
    Py_XDECREF(exc);
    Py_XDECREF(trace);
    return;
  }
  keep_control_flow(kept);
  PyErr_Restore(type, exc, trace);
  PyErr_WriteUnraisable(future);
}

// The loops with a queue, by identity (a weak reference tells a loop from a later object at the
// same address). Touched only under the interpreter lock; never destroyed.
struct Registered {
  PyObject* weak_loop;  // owned; null for a loop that takes no weak references
  std::weak_ptr<LoopCompletions> queue;
  bool without_reader;  // the loop refused a reader: its next queue is not offered one again
};
// A forked child starts with none, and makes queues of its own even for a loop it inherited: the
// parent's descriptors are written by the parent's workers and read by the parent's loops. The
// entries hold Python references, so the child empties it on its first use, under the
// interpreter lock, rather than in the fork handler.
const utils::ForkRule loops_rule("the event loops' completion queues", utils::InChild::Reset);
std::unordered_map<PyObject*, Registered>& registry() {
  static auto* map = new std::unordered_map<PyObject*, Registered>();
  static unsigned generation = utils::fork_generation();
  if (generation != utils::fork_generation()) {
    for (auto& [unused, entry] : *map) Py_XDECREF(entry.weak_loop);
    map->clear();
    generation = utils::fork_generation();
  }
  return *map;
}

// An eventfd for wake-ups inside a new epoll set: {eventfd, set}. Throws ErrorSet (OSError).
std::pair<int, int> open_wake_set() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_error_set();
  }
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  if (set < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &wake) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    ::close(fd);
    if (set >= 0) ::close(set);
    throw_error_set();
  }
  return {fd, set};
}

// Clears the pending error when it is a `kind`: the loop's way of saying that it watches no
// descriptors. Any other error is the loop's own failure and reaches the caller.
void clear_refusal(PyObject* kind) {
  if (!PyErr_ExceptionMatches(kind)) throw_error_set();
  PyErr_Clear();
}

}  // namespace

PyMethodDef LoopCompletions::drain_def_{"_vexa_completions", &LoopCompletions::drain_entry, METH_NOARGS, nullptr};

std::shared_ptr<LoopCompletions> LoopCompletions::of(PyObject* loop) {
  auto& map = registry();
  bool without_reader = false;
  if (auto it = map.find(loop); it != map.end()) {
    auto queue = it->second.queue.lock();
    const bool same_loop = !it->second.weak_loop || PyWeakref_GetObject(it->second.weak_loop) == loop;
    if (queue && same_loop) {
      std::lock_guard lock(queue->mutex_);
      if (!queue->closed_) return queue;
    }
    // A queue without a reader lasts only while operations need it; the next one goes straight
    // to the way that works, rather than making a descriptor that the loop refuses again.
    without_reader = same_loop && it->second.without_reader;
  }
  // Entries of closed or vanished loops go as a new one comes.
  for (auto it = map.begin(); it != map.end();) {
    if (auto queue = it->second.queue.lock(); queue && it->first != loop) {
      ++it;
      continue;
    }
    Py_XDECREF(it->second.weak_loop);
    it = map.erase(it);
  }

  std::shared_ptr<LoopCompletions> queue = without_reader ? nullptr : with_reader(loop);
  if (!queue) {
    // No descriptors to watch: the loop is asked to run each batch's drain instead.
    without_reader = true;
    queue = std::shared_ptr<LoopCompletions>(new LoopCompletions(-1, -1));
    queue->loop_ = Ref::borrow(loop).release();
  }
  PyObject* weak = PyWeakref_NewRef(loop, nullptr);
  if (!weak) PyErr_Clear();
  map[loop] = Registered{weak, queue, without_reader};
  return queue;
}

// A loop may lack add_reader altogether, or have one that refuses (NotImplementedError). Only the
// attribute's absence is asked for here; an AttributeError from inside add_reader is the loop's
// own failure and reaches the caller.
std::shared_ptr<LoopCompletions> LoopCompletions::with_reader(PyObject* loop) {
  Ref add_reader = Ref::steal(PyObject_GetAttrString(loop, "add_reader"));
  if (!add_reader) {
    clear_refusal(PyExc_AttributeError);
    return nullptr;
  }
  const auto [fd, set] = open_wake_set();
  auto queue = std::shared_ptr<LoopCompletions>(new LoopCompletions(fd, set));
  Ref reader = drain_function(queue, kReaderCapsuleName);
  Ref fd_number = Ref::check(PyLong_FromLong(set));
  Ref added = Ref::steal(PyObject_CallFunctionObjArgs(add_reader.get(), fd_number.get(), reader.get(), nullptr));
  if (added) return queue;
  clear_refusal(PyExc_NotImplementedError);
  return nullptr;
}

LoopCompletions::~LoopCompletions() {
  // An inherited queue's list may have been copied half changed by a parent worker; only the
  // child's copies of the descriptors are its own to close.
  if (inherited()) {
    if (fd_ >= 0) ::close(fd_);
    if (set_ >= 0) ::close(set_);
    return;
  }
  for (Ended& e : queued_) {
    decref_later(e.future);
    decref_later(e.done_callback);
  }
  decref_later(loop_);
  if (fd_ >= 0) ::close(fd_);
  if (set_ >= 0) ::close(set_);
}

std::shared_ptr<utils::ReadyHost> LoopCompletions::ready_host() {
  if (set_ < 0) return nullptr;
  return shared_from_this();
}

bool LoopCompletions::watch(int fd, std::weak_ptr<utils::ReadyWaiter> waiter) {
  if (set_ < 0 || fd < 0 || inherited()) return false;
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = static_cast<std::uint64_t>(fd);
  if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (errno != EEXIST || ::epoll_ctl(set_, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  }
  watched_[fd] = std::move(waiter);
  return true;
}

void LoopCompletions::forget(int fd) {
  std::lock_guard lock(mutex_);
  if (watched_.erase(fd) == 0 || inherited()) return;
  epoll_event ev{};
  ::epoll_ctl(set_, EPOLL_CTL_DEL, fd, &ev);
}

void LoopCompletions::run_ready_ports() {
  {
    // With no port watched only the wake-up can have woken the loop: it is read without asking
    // the set, which would cost a call more on every batch.
    std::lock_guard lock(mutex_);
    if (watched_.empty()) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
      return;
    }
  }
  epoll_event events[64];
  const int n = ::epoll_wait(set_, events, 64, 0);
  bool woken = false;
  std::vector<std::shared_ptr<utils::ReadyWaiter>>& ready = ready_;
  {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeTag) {
        woken = true;
        continue;
      }
      auto it = watched_.find(static_cast<int>(events[i].data.u64));
      if (it == watched_.end()) continue;
      if (auto waiter = it->second.lock()) ready.push_back(std::move(waiter));
    }
  }
  if (woken) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
  }
  if (ready.empty()) return;
  // Each reply's operation goes on here, in its strand, up to its next wait; one that ends
  // queues its outcome, which this drain settles next.
  struct Done {
    std::vector<std::shared_ptr<utils::ReadyWaiter>>& list;
    ~Done() { list.clear(); }
  } done{ready};
  SettlingHere settling(this);
  utils::ReadyHostHere host_here(shared_from_this());
  for (auto& waiter : ready) {
    utils::RunNextHere here;
    waiter->ready(*this);
  }
}

void LoopCompletions::wake() {
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, which a single pending write never makes it.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    return;
  }
  Gil gil;
  if (!gil) return;  // the interpreter is finalizing: nobody waits any more
  // The pending call holds the queue, so that what is queued stays until the loop drains it.
  static PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  bool asked = false;
  try {
    Ref drain = drain_function(shared_from_this(), kCallCapsuleName);
    asked =
        static_cast<bool>(Ref::steal(PyObject_CallMethodObjArgs(loop_, call_soon_threadsafe, drain.get(), nullptr)));
  } catch (const ErrorSet&) {
  }
  if (!asked) {
    PyErr_Clear();  // the loop is closed (or nothing could be made): it will run nothing more
    close();
  }
}

bool LoopCompletions::enqueue(PyObject*& future, PyObject* done_callback, std::exception_ptr error, Outcome outcome,
                              bool wake) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queued_.push_back(Ended{future, done_callback, std::move(error), std::move(outcome)});
  future = nullptr;
  return wake && !std::exchange(wake_pending_, true);
}

void LoopCompletions::push(PyObject* future, PyObject* done_callback, std::exception_ptr error, Outcome outcome) {
  const bool wake = enqueue(future, done_callback, std::move(error), std::move(outcome), t_settling != this);
  if (future) {
    // The loop is closed: nobody waits for this result any more.
    decref_later(future);
    decref_later(done_callback);
    return;
  }
  if (wake) this->wake();
}

bool LoopCompletions::push_here(PyObject* loop, PyObject* future, PyObject* done_callback, std::exception_ptr error,
                                Outcome outcome) {
  const bool ask = enqueue(future, done_callback, std::move(error), std::move(outcome), true);
  if (future) {
    Py_DECREF(future);
    Py_XDECREF(done_callback);
    return true;
  }
  if (!ask) return true;  // a drain is due already
  static PyObject* call_soon = PyUnicode_InternFromString("call_soon");
  bool asked = false;
  try {
    Ref settle = drain_function(shared_from_this(), kSoonCapsuleName);
    asked = static_cast<bool>(Ref::steal(PyObject_CallMethodObjArgs(loop, call_soon, settle.get(), nullptr)));
  } catch (const ErrorSet&) {
  }
  if (asked) return true;
  // What call_soon raised may be a signal's handler's (it runs Python code): it goes to the caller.
  // Whether or not the call was queued before, the queue is drained the way every other
  // operation's is, and a second drain finds nothing.
  Ref raised = fetch_error();
  wake();
  if (!raised) return true;
  raise_again(std::move(raised));
  return false;
}

void LoopCompletions::drain() {
  if (set_ >= 0 && !inherited()) run_ready_ports();
  settle_queued();
}

void LoopCompletions::settle_queued() {
  // The two lists trade places, so that neither is made afresh for each batch.
  std::vector<Ended> batch = std::move(draining_);
  {
    std::lock_guard lock(mutex_);
    batch.swap(queued_);
    wake_pending_ = false;
  }
  const bool parents = inherited();
  // Every future of the batch is settled, whatever a signal's handler raised meanwhile; that is
  // raised after, to the loop, which hands SystemExit and KeyboardInterrupt on to the program.
  Ref kept;
  for (Ended& e : batch) {
    if (parents) {
      // A forked child's copy of what the parent's workers ended: the value belongs to the parent
      // (a client would wrap the parent's port), and so do the resources the outcome holds, which
      // the child neither hands out nor lets go of.
      static_cast<void>(new Outcome(std::move(e.outcome)));
      Outcome refused = Outcome::failure(kStartedInParent);
      settle(e.future, e.done_callback, nullptr, refused, kept);
    } else {
      settle(e.future, e.done_callback, std::move(e.error), e.outcome, kept);
    }
    Py_CLEAR(e.future);
    Py_CLEAR(e.done_callback);
  }
  batch.clear();
  draining_ = std::move(batch);
  if (kept) {
    raise_again(std::move(kept));
    throw_error_set();
  }
}

void LoopCompletions::close() {
  // A forked child closing a loop it inherited: the queue, its lock (which a parent worker may
  // have held at the fork) and the reads waiting on it are the parent's. Nothing of them is the
  // child's to settle or to wake.
  if (inherited()) return;
  std::vector<Ended> dropped;
  std::unordered_map<int, std::weak_ptr<utils::ReadyWaiter>> watched;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queued_);
    watched.swap(watched_);
  }
  for (Ended& e : dropped) {
    Py_CLEAR(e.future);
    Py_CLEAR(e.done_callback);
  }
  // A read waiting here would wait for a loop that runs no more.
  for (auto& [fd, waiter] : watched) {
    if (auto live = waiter.lock()) live->host_gone(*this);
  }
}

// The queue a drain function's capsule holds: the loop's reader, or one pending call.
std::shared_ptr<LoopCompletions>* LoopCompletions::held_queue(PyObject* capsule) {
  return static_cast<std::shared_ptr<LoopCompletions>*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

Ref LoopCompletions::drain_function(std::shared_ptr<LoopCompletions> queue, const char* capsule_name) {
  Ref capsule =
      Ref::check(PyCapsule_New(new std::shared_ptr<LoopCompletions>(std::move(queue)), capsule_name, &capsule_gone));
  return Ref::check(PyCFunction_NewEx(&drain_def_, capsule.get(), nullptr));
}

PyObject* LoopCompletions::drain_entry(PyObject* capsule, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto* queue = held_queue(capsule);
    if (!queue) throw_error_set();
    if (std::strcmp(PyCapsule_GetName(capsule), kSoonCapsuleName) == 0) {
      (*queue)->settle_queued();
    } else {
      (*queue)->drain();
    }
    Py_RETURN_NONE;
  });
}

void LoopCompletions::capsule_gone(PyObject* capsule) {
  {
    EntryScope scope;  // the lock is held: what the queue drops goes where the scope ends, below
    auto* queue = held_queue(capsule);
    if (!queue) {
      PyErr_Clear();
      return;
    }
    // The loop dropping its reader means it is closed; a pending call going just means it ran.
    if (std::strcmp(PyCapsule_GetName(capsule), kReaderCapsuleName) == 0) (*queue)->close();
    delete queue;
  }
  finish_entry_in_dealloc();
}

}  // namespace vexa::py
