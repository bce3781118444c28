#include "python/bridge.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "python/errors.hpp"
#include "utils/runtime.hpp"
#include "utils/start_here.hpp"

namespace vexa::py {

namespace {

// An operation's own strand. Its first turn may run on the thread that spawns it (see
// spawn_outcome); every later turn runs on a worker of the bridge runtime.
using Strand = asio::strand<utils::StartHereExecutor<asio::io_context::executor_type>>;

// Shared by the running operation and the future's done-callback.
struct OpControl {
  explicit OpControl(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;  // touched only on the strand
};

// What an operation that ended during its start left for spawn_outcome to deliver.
struct EarlyEnd {
  std::exception_ptr ep;
  Outcome outcome;
};

// The Python side of one operation; references released under the lock (or queued).
struct OpTarget {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  std::optional<EarlyEnd> early;  // written and read by the starting thread only
  ~OpTarget() {
    decref_later(loop);
    decref_later(future);
  }
};

// The operation being started on this thread by spawn_outcome, if any.
thread_local OpTarget* t_starting = nullptr;

PyObject* get_running_loop_fn() {
  static PyObject* fn = [] {
    Ref asyncio = import("asyncio");
    return getattr(asyncio.get(), "get_running_loop").release();
  }();
  return fn;
}

// complete(future, value, is_exception), run by the loop: never touches a future already done.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "complete expects 3 arguments");
    return nullptr;
  }
  PyObject* fut = args[0];
  PyObject* done = PyObject_CallMethod(fut, "done", nullptr);
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;
  // Called with the object itself: a tuple result, such as (), must not be taken as the argument list.
  static PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  static PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* method = PyObject_IsTrue(args[2]) == 1 ? set_exception : set_result;
  return PyObject_CallMethodObjArgs(fut, method, args[1], nullptr);
}

PyMethodDef complete_def{"_complete", as_cfunction(&complete_future),
                         METH_FASTCALL, nullptr};

PyObject* complete_fn() {
  static PyObject* fn = PyCFunction_NewEx(&complete_def, nullptr, nullptr);
  return fn;
}

void drop_control(PyObject* capsule) {
  delete static_cast<std::shared_ptr<OpControl>*>(PyCapsule_GetPointer(capsule, "vexa.op"));
}

// The future's done-callback: a cancelled future cancels its operation.
PyObject* on_future_done(PyObject* capsule, PyObject* fut) {
  PyObject* cancelled = PyObject_CallMethod(fut, "cancelled", nullptr);
  if (!cancelled) return nullptr;
  int yes = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (yes == 1) {
    auto ctl = *static_cast<std::shared_ptr<OpControl>*>(PyCapsule_GetPointer(capsule, "vexa.op"));
    asio::post(ctl->strand, [ctl] { ctl->signal.emit(asio::cancellation_type::all); });
  }
  Py_RETURN_NONE;
}

PyMethodDef done_def{"_on_done", &on_future_done, METH_O, nullptr};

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
    return {new_exception(async_panic_type(), "unknown C++ exception"), true};
  }
}

// How the loop is asked to complete the future: from any thread, or from the loop's own thread,
// where no wake-up is needed.
enum class Caller { AnyThread, LoopThread };

void finish(const std::shared_ptr<OpTarget>& target, std::exception_ptr ep, Outcome outcome,
            Caller caller = Caller::AnyThread) {
  Gil gil;
  if (!gil) return;
  auto [obj, is_exc] = python_outcome(ep, outcome);
  outcome = Outcome{};  // the value's captures are released while the lock is held
  if (!obj) obj = take_pending_exception(), is_exc = true;
  if (obj) {
    // Through the loop even when the outcome is ready now: the future must not be done before
    // the caller has it, and its callbacks run from the loop as always.
    const char* method = caller == Caller::LoopThread ? "call_soon" : "call_soon_threadsafe";
    PyObject* r = PyObject_CallMethod(target->loop, method, "OOOO", complete_fn(), target->future, obj,
                                      is_exc ? Py_True : Py_False);
    if (!r) PyErr_Clear();  // the loop is closed: nobody waits for this result any more
    Py_XDECREF(r);
    Py_DECREF(obj);
  }
  Py_CLEAR(target->loop);
  Py_CLEAR(target->future);
}

PyObject* mark_finalizing_fn(PyObject*, PyObject*) {
  mark_finalizing();
  Py_RETURN_NONE;
}

PyMethodDef exit_def{"_mark_finalizing", &mark_finalizing_fn, METH_NOARGS, nullptr};

// Runs the operation to its end and delivers what it ended with, exceptions included. An
// operation that ends while spawn_outcome is still starting it leaves its end to spawn_outcome.
asio::awaitable<void> run_to_end(asio::awaitable<Outcome> op, std::shared_ptr<OpTarget> target) {
  std::exception_ptr ep;
  Outcome outcome;
  try {
    outcome = co_await std::move(op);
  } catch (...) {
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
  explicit StartingHere(OpTarget* target) : saved_(std::exchange(t_starting, target)) {}
  ~StartingHere() { t_starting = saved_; }
  StartingHere(const StartingHere&) = delete;
  StartingHere& operator=(const StartingHere&) = delete;

 private:
  OpTarget* saved_;
  utils::RunNextHere run_next_here_;
};

}  // namespace

PyObject* spawn_outcome(asio::awaitable<Outcome> op, StartOn start) {
  Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop_fn()));
  Ref future = Ref::check(PyObject_CallMethod(loop.get(), "create_future", nullptr));

  auto ctl = std::make_shared<OpControl>(
      asio::make_strand(utils::StartHereExecutor(utils::bridge_runtime().context().get_executor())));
  Ref capsule = Ref::check(PyCapsule_New(new std::shared_ptr<OpControl>(ctl), "vexa.op", &drop_control));
  Ref callback = Ref::check(PyCFunction_NewEx(&done_def, capsule.get(), nullptr));
  Ref added = Ref::check(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));

  auto target = std::make_shared<OpTarget>();
  target->loop = loop.new_ref();
  target->future = future.new_ref();

  // run_to_end catches everything its operation throws; the handler only keeps the control
  // block, and with it the strand, alive to the end.
  auto spawn_on_strand = [&] {
    asio::co_spawn(ctl->strand, run_to_end(std::move(op), target),
                   asio::bind_cancellation_slot(ctl->signal.slot(), [ctl](std::exception_ptr) {}));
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
    EarlyEnd end = std::move(*target->early);
    target->early.reset();
    finish(target, end.ep, std::move(end.outcome), Caller::LoopThread);
  }
  return future.release();
}

void install_exit_hook(PyObject* module) {
  Ref atexit = import("atexit");
  Ref fn = Ref::check(PyCFunction_NewEx(&exit_def, nullptr, nullptr));
  Ref r = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
}

}  // namespace vexa::py
