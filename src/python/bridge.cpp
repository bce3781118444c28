#include "python/bridge.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "python/errors.hpp"
#include "python/logging_bridge.hpp"
#include "python/loop_completions.hpp"
#include "utils/ready_host.hpp"
#include "utils/runtime.hpp"
#include "utils/start_here.hpp"
#include "utils/turn_claim.hpp"
#include "utils/turn_executor.hpp"

namespace vexa::py {

namespace {

// Runs each turn it is given as a turn of one call: what the turn logs off the caller's thread is
// that call's, and goes with its result (see CallRecords). Beneath a call's own strand, every turn
// of the call's coroutine passes through here, on whichever thread runs it.
using CallRecordsTurn = utils::ScopedTurn<CallRecordsHere, CallRecords>;

template <class Inner>
using CallExecutor = utils::TurnExecutor<Inner, CallRecordsTurn>;

// An operation's own strand. Its first turn may run on the thread that spawns it (see
// spawn_outcome); every later turn runs on a worker of the bridge runtime, as a turn of the call
// whose claim decides between its first write and its give-up.
using StartHere = utils::StartHereExecutor<asio::io_context::executor_type>;
using Strand = asio::strand<CallExecutor<utils::ClaimingExecutor<StartHere>>>;

// Shared by the running operation and the future's done-callback.
struct OpControl {
  OpControl(Strand s, CallOff c, std::shared_ptr<utils::TurnClaim> t)
      : strand(std::move(s)), call_off(std::move(c)), claim(std::move(t)) {}
  Strand strand;
  asio::cancellation_signal signal;  // touched only on the strand
  CallOff call_off;                  // touched only by the future's done-callback
  // Given up at cancel() itself, on the cancelling thread: the operation's cancellation reaches
  // its strand only later, and a call whose turn came meanwhile would otherwise write its request
  // after cancel() had returned True.
  std::shared_ptr<utils::TurnClaim> claim;
};

// Runs what it is given at once, on the thread that gives it. co_spawn posts the completion of a
// coroutine that never waited (an operation that ended within its start) to the completion's
// executor; ours only releases the control block, and a worker woken for that would cost more
// than the whole operation. So it declares itself never-blocking and runs inline regardless.
// It names no execution context: Asio's global one, the only one at hand, would be built on first
// use and destroyed by exit() while the workers that run these completions still live.
struct InlineExecutor {
  static constexpr asio::execution::blocking_t::always_t query(asio::execution::blocking_t) noexcept { return {}; }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
  friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

// What an operation that ended during its start left for spawn_outcome to deliver.
struct EarlyEnd {
  std::exception_ptr ep;
  Outcome outcome;
};

// The Python side of one operation: its future (a reference, released under the lock or queued)
// and the queue of the future's loop.
struct OpTarget {
  PyObject* future = nullptr;
  PyObject* done_callback = nullptr;  // the future's callback that cancels the operation
  std::shared_ptr<LoopCompletions> completions;
  std::optional<EarlyEnd> early;  // written and read by the starting thread only
  CallRecords records;
  ~OpTarget() {
    decref_later(future);
    decref_later(done_callback);
  }
};

// The operation being started on this thread by spawn_outcome, if any.
thread_local OpTarget* t_starting = nullptr;

Ref asyncio_attr(const char* name) { return getattr(import("asyncio").get(), name); }

PyObject* get_running_loop_fn() {
  static PyObject* fn = asyncio_attr("get_running_loop").release();
  return fn;
}

void drop_control(PyObject* capsule) {
  delete static_cast<std::shared_ptr<OpControl>*>(PyCapsule_GetPointer(capsule, "vexa.op"));
}

// The future's done-callback: a cancelled future cancels its operation.
PyObject* on_future_done(PyObject* capsule, PyObject* fut) {
  static PyObject* cancelled_name = PyUnicode_InternFromString("cancelled");
  PyObject* cancelled = PyObject_CallMethodObjArgs(fut, cancelled_name, nullptr);
  if (!cancelled) return nullptr;
  int yes = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (yes == 1) {
    auto ctl = *static_cast<std::shared_ptr<OpControl>*>(PyCapsule_GetPointer(capsule, "vexa.op"));
    // A call that has not written yet never will; one that has goes on to the end of its frame.
    (void)ctl->claim->give_up();
    // Here rather than on the strand: the strand may be busy with the operation itself (an open
    // that blocks), and whoever awaits the future resumes only after this callback.
    if (CallOff call_off = std::exchange(ctl->call_off, nullptr)) call_off();
    asio::post(ctl->strand, [ctl] { ctl->signal.emit(asio::cancellation_type::all); });
  }
  Py_RETURN_NONE;
}

PyMethodDef done_def{"_on_done", &on_future_done, METH_O, nullptr};

// The future's attribute that holds its done-callback, for a cancel() that cannot wait for the loop.
constexpr const char* kCallOffName = "_vexa_call_off";

// The cancel() of the type that call_off_future_type() derives from, looked up as that type is made,
// inside an entry point: cancel_then_call_off runs inside none, and an ErrorSet thrown there would
// end the process. Never released.
PyObject* g_base_cancel = nullptr;

// The base type's cancel(self, *args, **kwargs): a new reference, or null with an error set.
PyObject* base_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_Size(args);
  Ref full = Ref::steal(PyTuple_New(n + 1));
  if (!full) return nullptr;
  PyTuple_SetItem(full.get(), 0, Ref::borrow(self).release());
  for (Py_ssize_t i = 0; i < n; ++i)
    PyTuple_SetItem(full.get(), i + 1, Ref::borrow(PyTuple_GetItem(args, i)).release());
  return PyObject_Call(g_base_cancel, full.get(), kwargs);
}

// Runs the done-callback that the future keeps under kCallOffName, once; false with an error set
// when it fails.
bool call_off_now(PyObject* future) {
  Ref done_callback = Ref::steal(PyObject_GetAttrString(future, kCallOffName));
  if (!done_callback) {
    PyErr_Clear();
    return true;
  }
  if (PyObject_SetAttrString(future, kCallOffName, Py_None) < 0) PyErr_Clear();
  return done_callback.get() == Py_None ||
         Ref::steal(PyObject_CallFunctionObjArgs(done_callback.get(), future, nullptr));
}

// cancel() of a future whose operation has a call-off: the loop runs done-callbacks only later,
// while a coroutine that awaits a future it has just cancelled resumes at once, and what it calls
// then must find the operation called off already.
PyObject* cancel_then_call_off(PyObject* self, PyObject* args, PyObject* kwargs) {
  Ref cancelled = Ref::steal(base_cancel(self, args, kwargs));
  if (!cancelled || PyObject_IsTrue(cancelled.get()) != 1) return cancelled.release();
  if (!call_off_now(self)) return nullptr;
  return cancelled.release();
}

PyMethodDef call_off_future_methods[] = {
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cancel_then_call_off)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// asyncio.Future with that cancel(); made on first use, never destroyed.
PyObject* call_off_future_type() {
  static PyObject* type = [] {
    Ref future_type = asyncio_attr("Future");
    Ref cancel = getattr(future_type.get(), "cancel");
    static PyType_Slot slots[] = {{Py_tp_methods, call_off_future_methods}, {0, nullptr}};
    static PyType_Spec spec{"vexa_device_sdk._CallOffFuture", 0, 0, Py_TPFLAGS_DEFAULT, slots};
    Ref bases = Ref::check(PyTuple_Pack(1, future_type.get()));
    Ref made = Ref::check(PyType_FromSpecWithBases(&spec, bases.get()));
    g_base_cancel = cancel.release();
    return made.release();
  }();
  return type;
}

// A new future of `loop`: the loop's own, or one whose cancel() calls its operation off at once.
Ref new_future(PyObject* loop, bool with_call_off) {
  if (with_call_off) {
    Ref kwargs = Ref::check(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), "loop", loop) < 0) throw_error_set();
    Ref no_args = Ref::check(PyTuple_New(0));
    return Ref::check(PyObject_Call(call_off_future_type(), no_args.get(), kwargs.get()));
  }
  static PyObject* create_future_name = PyUnicode_InternFromString("create_future");
  return Ref::check(PyObject_CallMethodObjArgs(loop, create_future_name, nullptr));
}

// Hands what the operation ended with to its loop, from whichever thread ended it: the loop's
// thread settles the future, so no thread here waits for the interpreter lock.
void finish(const std::shared_ptr<OpTarget>& target, std::exception_ptr ep, Outcome outcome) {
  std::shared_ptr<LoopCompletions> completions = std::move(target->completions);
  PyObject* future = std::exchange(target->future, nullptr);
  PyObject* done_callback = std::exchange(target->done_callback, nullptr);
  if (!target->records.end()) {
    completions->push(future, done_callback, ep, std::move(outcome));
    return;
  }
  // What the call logged on workers reaches logging first: a caller reading logging when its
  // await returns finds it there.
  CallRecords::hand_over_then(
      std::shared_ptr<CallRecords>(target, &target->records),
      [completions = std::move(completions), future, done_callback, ep, outcome = std::move(outcome)]() mutable {
        completions->push(future, done_callback, ep, std::move(outcome));
      });
}

// Runs the operation to its end and delivers what it ended with, exceptions included. An
// operation that ends while spawn_outcome is still starting it leaves its end to spawn_outcome.
asio::awaitable<void> run_to_end(asio::awaitable<Outcome> op, std::shared_ptr<OpTarget> target) {
  std::exception_ptr ep;
  Outcome outcome;
  try {
    outcome = co_await std::move(op);
  } catch (...) {
    // Not reached for a thread being ended: no Python code runs inside an operation's frames on a
    // thread the interpreter can end (records made there wait for the entry point's return,
    // references dropped there go with it, and exit waits for a worker that holds the lock). Were
    // it reached, the coroutine's promise would swallow the unwind and the process would abort;
    // taking it as an error value would be no better.
    if (utils::thread_is_being_ended()) throw;
    ep = std::current_exception();
  }
  if (t_starting == target.get()) {
    target->early.emplace(EarlyEnd{ep, std::move(outcome)});
    co_return;
  }
  finish(target, ep, std::move(outcome));
}

// Marks the operation being started on this thread for the length of the start; nests, in case
// a logging handler that the start runs calls an operation itself.
class StartingHere {
 public:
  // The operation's first reads may wait with its loop (see LoopCompletions).
  explicit StartingHere(OpTarget* target)
      : saved_(std::exchange(t_starting, target)), host_here_(target->completions->ready_host()) {}
  ~StartingHere() { t_starting = saved_; }
  StartingHere(const StartingHere&) = delete;
  StartingHere& operator=(const StartingHere&) = delete;

 private:
  OpTarget* saved_;
  utils::RunNextHere run_next_here_;
  utils::ReadyHostHere host_here_;
};

}  // namespace

PyObject* spawn_outcome(asio::awaitable<Outcome> op, StartOn start, CallOff call_off) {
  Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop_fn()));
  std::shared_ptr<LoopCompletions> completions = LoopCompletions::of(loop.get());
  // Names made once (here and in new_future): a call per operation would otherwise build them, and
  // parse a format, each time.
  static PyObject* add_done_callback_name = PyUnicode_InternFromString("add_done_callback");
  // Every operation is given up at cancel() itself, on the cancelling thread, whether or not it has
  // a call-off of its own: a call waiting for its turn leaves the line then, not once the loop gets
  // to the future's callbacks, which a busy loop may do after the turn has come and the call has
  // been written.
  const bool has_call_off = true;
  Ref future = new_future(loop.get(), has_call_off);

  auto target = std::make_shared<OpTarget>();
  auto claim = std::make_shared<utils::TurnClaim>();
  // The strand keeps the target, where the call's records are: the target lets go of its future and
  // its loop's queue as the call ends, so that nothing it keeps outlives the call but the records.
  auto ctl = std::make_shared<OpControl>(
      asio::make_strand(CallExecutor<utils::ClaimingExecutor<StartHere>>(
          utils::claiming(StartHere(utils::bridge_runtime().context().get_executor()), claim),
          CallRecordsTurn{std::shared_ptr<CallRecords>(target, &target->records)})),
      std::move(call_off), claim);
  Ref capsule = Ref::check(PyCapsule_New(new std::shared_ptr<OpControl>(ctl), "vexa.op", &drop_control));
  Ref callback = Ref::check(PyCFunction_NewEx(&done_def, capsule.get(), nullptr));
  Ref added = Ref::check(PyObject_CallMethodObjArgs(future.get(), add_done_callback_name, callback.get(), nullptr));
  if (has_call_off && PyObject_SetAttrString(future.get(), kCallOffName, callback.get()) < 0) throw_error_set();

  target->future = future.new_ref();
  target->done_callback = callback.new_ref();
  target->completions = std::move(completions);

  // run_to_end catches everything its operation throws; the handler only keeps the control
  // block, and with it the strand, alive to the end.
  auto spawn_on_strand = [&] {
    asio::co_spawn(ctl->strand, run_to_end(std::move(op), target),
                   asio::bind_cancellation_slot(ctl->signal.slot(),
                                                asio::bind_executor(InlineExecutor{}, [ctl](std::exception_ptr) {})));
  };
  if (start == StartOn::Worker) {
    spawn_on_strand();
    return future.release();
  }
  {
    StartingHere here(target.get());
    spawn_on_strand();
  }
  if (target->early) {
    // Ended within its start: the loop settles it too, with a call it runs soon. The future must
    // not be done before the caller has it, and its callbacks run from the loop as always.
    EarlyEnd end = std::move(*target->early);
    target->early.reset();
    if (!target->completions->push_here(loop.get(), std::exchange(target->future, nullptr),
                                        std::exchange(target->done_callback, nullptr), end.ep,
                                        std::move(end.outcome))) {
      throw_error_set();
    }
  }
  return future.release();
}

}  // namespace vexa::py
