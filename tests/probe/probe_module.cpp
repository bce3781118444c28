// A test-only extension that drives the binding layer and the asyncio bridge directly:
// operations with chosen outcomes (some ending on a worker), a shared asynchronous mutex,
// argument conversions, a message stream over a parser, instances of classes that Python cannot
// construct, a TCP client class of its own and a TCP chunk stream, a step of exit() that ends a
// connection while static objects are destroyed, calls made under one take of the lock, and
// references released off it.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/filters.hpp"
#include "python/logging_bridge.hpp"
#include "python/loop_completions.hpp"
#include "python/py_message_stream.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_tcp_client.hpp"
#include "python/py_tcp_stream.hpp"
#include "python/rows.hpp"
#include "tutel/data.hpp"
#include "utils/async_mutex.hpp"
#include "utils/forks.hpp"
#include "utils/logging.hpp"
#include "utils/oneshot.hpp"
#include "utils/runtime.hpp"
#include "utils/slot.hpp"
#include "utils/turn_claim.hpp"

namespace vexa::py {
namespace {

utils::AsyncMutex& probe_mutex() {
  static auto* m = new utils::AsyncMutex();
  return *m;
}

asio::awaitable<void> pause(long ms) {
  if (ms <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<void>> op_noop() { co_return Result<void>{}; }

// Hop operations whose work has ended, counted for tests that wait on them.
struct HopCount {
  std::mutex mutex;
  std::condition_variable ended_cv;
  long ended = 0;
};
HopCount& hop_count() {
  static auto* c = new HopCount();
  return *c;
}

// Ends on a worker: the start hands the rest to the operation's strand, which a worker runs.
asio::awaitable<Result<void>> op_hop(long ms) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await pause(ms);
  {
    std::lock_guard lock(hop_count().mutex);
    ++hop_count().ended;
  }
  hop_count().ended_cv.notify_all();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> hop(std::optional<std::int32_t> delay_ms) { return op_hop(delay_ms.value_or(0)); }

long hops_ended() {
  std::lock_guard lock(hop_count().mutex);
  return hop_count().ended;
}

// wait_hops_ended(n, wait_ms, hold_lock): waits for `n` hops in all to have ended, keeping the
// interpreter lock throughout if `hold_lock`; true when they did within wait_ms.
bool wait_hops_ended(std::int32_t n, std::int32_t wait_ms, bool hold_lock) {
  auto ended = [&] {
    std::unique_lock lock(hop_count().mutex);
    return hop_count().ended_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                         [n] { return hop_count().ended >= n; });
  };
  if (hold_lock) return ended();
  bool done;
  Py_BEGIN_ALLOW_THREADS;
  done = ended();
  Py_END_ALLOW_THREADS;
  return done;
}

long worker_count() { return static_cast<long>(utils::bridge_runtime().worker_count()); }

asio::awaitable<Result<long>> op_value(long v, long ms) {
  co_await pause(ms);
  co_return v;
}

asio::awaitable<Result<long>> op_fail(std::string msg) { co_return fail(std::move(msg)); }

asio::awaitable<Result<long>> op_breakdown(std::string msg) {
  breakdown(msg);
  co_return 0;
}

asio::awaitable<Result<void>> op_hold(std::int32_t ms) {
  auto guard = co_await probe_mutex().lock();
  co_await pause(ms);
  co_return Result<void>{};
}

// A writer stopped between its turn and its write, and what each found as it went on.
struct WriterGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::int32_t stopped = 0;  // the call held at the gate, if any
  bool open = false;
  std::map<std::int32_t, bool> began;
};
WriterGate& writer_gate() {
  static auto* g = new WriterGate();
  return *g;
}

// stop_before_write(id): on a worker, in one turn of its own, the call stops where its turn has
// come and its write not begun, until let_write_go(); then it takes the writer's step and records
// whether it could begin.
asio::awaitable<Result<void>> stop_before_write(std::int32_t id) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  WriterGate& gate = writer_gate();
  {
    std::unique_lock lock(gate.mutex);
    gate.stopped = id;
    gate.open = false;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.open; });
    gate.stopped = 0;
  }
  const bool began = utils::begin_writing_here();
  std::lock_guard lock(gate.mutex);
  gate.began[id] = began;
  co_return Result<void>{};
}

long stopped_before_write() {
  std::lock_guard lock(writer_gate().mutex);
  return writer_gate().stopped;
}

void let_write_go() {
  std::lock_guard lock(writer_gate().mutex);
  writer_gate().open = true;
  writer_gate().changed.notify_all();
}

// claim_outcome(id): None until stop_before_write(id) has gone on, then whether it could begin.
PyObject* claim_outcome(std::int32_t id) {
  std::lock_guard lock(writer_gate().mutex);
  auto found = writer_gate().began.find(id);
  if (found == writer_gate().began.end()) Py_RETURN_NONE;
  return PyBool_FromLong(found->second ? 1 : 0);
}

asio::awaitable<Result<void>> op_log(int level, std::string target, std::string text) {
  VEXA_LOG(static_cast<log::Level>(level), target, text);
  co_return Result<void>{};
}

asio::awaitable<Result<long>> value(std::int32_t v, std::optional<std::int32_t> delay_ms) {
  return op_value(v, delay_ms.value_or(0));
}

bool lock_is_free() { return probe_mutex().try_lock().has_value(); }

// How many hold_lock operations are queued for the lock, for tests that wait until one is.
long lock_waiting() { return static_cast<long>(probe_mutex().waiting()); }

PyObject* bad_value() {
  return spawn(op_value(1, 0), [](long) -> PyObject* { breakdown("Invalid value for enum Probe"); });
}

void sync_breakdown(std::string message) { breakdown(message); }

asio::awaitable<Result<void>> log_async(std::uint8_t level, std::string target, std::string text) {
  return op_log(level, std::move(target), std::move(text));
}

// log_bytes(level, target, data): logs `data` as the record's text on the calling thread, whatever
// its bytes.
void log_bytes(std::uint8_t level, std::string target, std::vector<std::uint8_t> data) {
  VEXA_LOG(static_cast<log::Level>(level), target, std::string(data.begin(), data.end()));
}

// logs_while_lock_held(level, target, text, wait_ms): logs from a new thread while this call keeps
// the interpreter lock; true when that thread finished within wait_ms, so it never needed the lock.
bool logs_while_lock_held(std::uint8_t level_number, std::string target, std::string text, std::int32_t wait_ms) {
  auto level = static_cast<log::Level>(level_number);
  std::promise<void> logged;
  std::future<void> done = logged.get_future();
  std::thread worker([&] {
    VEXA_LOG(level, target, text);
    logged.set_value();
  });
  bool in_time = done.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
  Py_BEGIN_ALLOW_THREADS;  // a worker stuck on the lock finishes now
  worker.join();
  Py_END_ALLOW_THREADS;
  return in_time;
}

// logs_then_a_worker_logs(level, target, count, text): logs `count` records on the calling thread
// ("caller 0", ...), then `text` from a new thread, which this call waits for with the interpreter
// lock let go.
void logs_then_a_worker_logs(std::uint8_t level_number, std::string target, std::int32_t count, std::string text) {
  auto level = static_cast<log::Level>(level_number);
  for (std::int32_t i = 0; i < count; ++i) VEXA_LOG(level, target, "caller " + std::to_string(i));
  std::thread worker([&] { VEXA_LOG(level, target, text); });
  Py_BEGIN_ALLOW_THREADS;
  worker.join();
  Py_END_ALLOW_THREADS;
}

// A gate that log_then_wait waits at, opened once by open_gate; and how many wait there.
struct Gate {
  std::mutex mutex;
  std::shared_ptr<utils::OneShotEvent> event = utils::OneShotEvent::create();
  long waiting = 0;
};
Gate& gate() {
  static auto* g = new Gate();
  return *g;
}

asio::awaitable<Result<void>> op_log_then_wait(log::Level level, std::string target, std::string text) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // a worker's turn
  VEXA_LOG(level, target, text);
  std::shared_ptr<utils::OneShotEvent> event;
  {
    std::lock_guard lock(gate().mutex);
    event = gate().event;
    ++gate().waiting;
  }
  co_await event->wait();
  co_return Result<void>{};
}

// log_then_wait(level, target, text): an operation that logs `text` on a worker, then waits at
// the gate until open_gate(); gate_waiting() counts those that have logged and wait.
asio::awaitable<Result<void>> log_then_wait(std::uint8_t level, std::string target, std::string text) {
  return op_log_then_wait(static_cast<log::Level>(level), std::move(target), std::move(text));
}
long gate_waiting() {
  std::lock_guard lock(gate().mutex);
  return gate().waiting;
}
void open_gate() {
  std::lock_guard lock(gate().mutex);
  gate().event->set();
}

// log_off_any_call(level, target, text): logs `text` from a new thread that runs no call and no
// entry point, which this call waits for with the interpreter lock let go.
void log_off_any_call(std::uint8_t level_number, std::string target, std::string text) {
  std::thread maker([&] { VEXA_LOG(static_cast<log::Level>(level_number), target, text); });
  Py_BEGIN_ALLOW_THREADS;
  maker.join();
  Py_END_ALLOW_THREADS;
}

// calls_under_one_take(first, second): calls `first`, then `second`, on a thread of its own under
// one take of the interpreter lock, each call in a take nested in it, as a delivery thread runs a
// batch; a call whose take is refused is not made. Returns at once.
void calls_under_one_take(Ref first, Ref second) {
  std::thread([first = first.release(), second = second.release()] {
    Gil outer;
    if (!outer) return;  // the process is ending: the references are left to it
    for (PyObject* call : {first, second}) {
      Gil nested;
      if (!nested) continue;
      Ref result = Ref::steal(PyObject_CallNoArgs(call));
      if (!result) PyErr_Clear();
    }
    Py_DECREF(first);
    Py_DECREF(second);
  }).detach();
}

// Whether this extension's exit hook has marked the interpreter finalizing.
bool is_finalizing() { return finalizing(); }

// mark_finalizing(): marks the interpreter finalizing as the exit hook does, at a moment the test
// chooses: the exit marks it only once the threads it waits for are out of their takes, and a
// process that has called this takes the lock no more outside entry points.
void mark_finalizing_now() { mark_finalizing(); }

// release_references_meanwhile(): a thread of its own releases references to None until
// stop_releasing(), one at a time, off the interpreter lock and outside any entry point, as a worker
// lets go of what a call held; it takes the lock only now and then, for a batch of references to
// release. Returns at once. release_a_reference_off_the_lock(): one such release by a new thread,
// waited for with the lock let go.
std::atomic<bool> g_stop_releasing{false};
std::thread* g_releaser = nullptr;

void release_references_meanwhile() {
  g_stop_releasing = false;
  g_releaser = new std::thread([] {
    // Large, so that the thread spends most of its time releasing rather than waiting for the
    // lock, which the forking thread holds as it forks.
    constexpr int kBatch = 1000000;
    while (!g_stop_releasing) {
      {
        Gil gil;
        if (!gil) return;
        for (int i = 0; i < kBatch; ++i) Py_INCREF(Py_None);
      }
      for (int i = 0; i < kBatch; ++i) decref_later(Py_None);
    }
  });
}

void stop_releasing() {
  g_stop_releasing = true;
  Py_BEGIN_ALLOW_THREADS;
  g_releaser->join();
  Py_END_ALLOW_THREADS;
  delete std::exchange(g_releaser, nullptr);
}

void release_a_reference_off_the_lock() {
  Py_INCREF(Py_None);
  Py_BEGIN_ALLOW_THREADS;
  std::thread([] { decref_later(Py_None); }).join();
  Py_END_ALLOW_THREADS;
}

// Cell(value): a class holding one integer, with methods that keep `self` borrowed while they
// call back into Python, so that the callback can meet the borrow.
Class<long>& cell_class();

long read(const long& cell) { return cell; }
PyObject* with_shared(const long&, Ref func) { return PyObject_CallNoArgs(func.get()); }
PyObject* with_exclusive(long&, Ref func) { return PyObject_CallNoArgs(func.get()); }

using Cell = Rows<"Cell", &cell_class>;

Class<long>& cell_class() {
  static auto* cls = new Class<long>([] {
    ClassSpec spec = Cell::spec();
    spec.constructor = Cell::constructor<[](std::int32_t v) { return long{v}; }, Int<"value", std::int32_t>>();
    spec.methods = {
        Cell::method<"read", &read>(),
        Cell::method<"with_shared", &with_shared, Object<"func">>(),
        Cell::mutating<"with_exclusive", &with_exclusive, Object<"func">>(),
    };
    return spec;
  });
  return *cls;
}

// convert(kind, value): runs one parameter conversion, named "value".
PyObject* convert(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<Param, 2> p{{{"kind"}, {"value"}}};
    auto [k, v] = parse("convert()", p, args, kw);
    std::string kind = to_text(k);
    auto as = [&](auto f) { return arg(v, "value", f); };
    if (kind == "u8") return PyLong_FromLong(as([](PyObject* o) { return to_int<std::uint8_t>(o); }));
    if (kind == "i16") return PyLong_FromLong(as([](PyObject* o) { return to_int<std::int16_t>(o); }));
    if (kind == "u16") return PyLong_FromLong(as([](PyObject* o) { return to_int<std::uint16_t>(o); }));
    if (kind == "i32") return PyLong_FromLong(as([](PyObject* o) { return to_int<std::int32_t>(o); }));
    if (kind == "u32") return PyLong_FromUnsignedLong(as([](PyObject* o) { return to_int<std::uint32_t>(o); }));
    if (kind == "bool") return PyBool_FromLong(as([](PyObject* o) { return to_bool(o); }));
    if (kind == "str") return str(as([](PyObject* o) { return to_text(o); })).release();
    if (kind == "bytes") {
      auto b = as([](PyObject* o) { return to_bytes(o); });
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    if (kind == "u16list") {
      auto l = as([](PyObject* o) { return to_int_list<std::uint16_t>(o); });
      Ref out = Ref::check(PyList_New(0));
      for (auto x : l) {
        Ref item = Ref::check(PyLong_FromLong(x));
        if (PyList_Append(out.get(), item.get()) < 0) throw_error_set();
      }
      return out.release();
    }
    raise(PyExc_ValueError, "unknown kind");
  });
}

PyObject* same(PyObject* obj) { return obj; }

// signature(a, b, c, d=None): echoes what the parser matched.
PyObject* signature(PyObject* a, PyObject* b, PyObject* c, std::optional<PyObject*> d) {
  return PyTuple_Pack(4, a, b, c, d.value_or(Py_None));
}

// filter(name): an instance of this module's copy of a filter class, its fields 1.0, 2.0, ... in
// declaration order, which nothing in the SDK itself ever makes.
PyObject* filter(std::string name) {
  auto numbered = [](auto record) {
    auto* fields = reinterpret_cast<double*>(&record);
    for (std::size_t i = 0; i < sizeof record / sizeof(double); ++i) fields[i] = static_cast<double>(i + 1);
    return record;
  };
  if (name == "LowPassFilter") return low_pass_filter_class().make(numbered(tutel::LowPassFilter{}));
  if (name == "HighPassFilter") return high_pass_filter_class().make(numbered(tutel::HighPassFilter{}));
  if (name == "BandPassFilter") return band_pass_filter_class().make(numbered(tutel::BandPassFilter{}));
  if (name == "BandStopFilter") return band_stop_filter_class().make(numbered(tutel::BandStopFilter{}));
  raise(PyExc_ValueError, "unknown filter");
}

// parser_with_stream(device_id, msg_type): (MessageParser, MessageStream subscribed to it), both of
// this extension's own classes, for the message stream's iteration, which the module offers
// no way to reach. `msg_type` is the family's number.
PyObject* parser_with_stream(std::string device_id, std::uint8_t msg_type) {
  auto parser = proto::message_parser_new(std::move(device_id), static_cast<proto::MsgType>(msg_type));
  Ref stream = Ref::check(make_message_stream(parser));
  Ref parser_obj = Ref::check(message_parser_class().make(std::move(parser)));
  return PyTuple_Pack(2, parser_obj.get(), stream.get());
}

// tcp_stream_of(chunks, capacity): a PyTcpStream (this extension's own class) over a channel of
// `capacity` chunks into which `chunks` were sent, the oldest lost beyond the capacity; the
// channel is closed, so the stream ends after what it holds. The module makes no such stream.
PyObject* tcp_stream_of(std::vector<std::vector<std::uint8_t>> chunks, std::uint32_t capacity) {
  auto sender = tcp::TcpDataChannel::create(capacity);
  Ref stream = Ref::check(make_tcp_stream(sender.subscribe()));
  for (auto& chunk : chunks) sender.send(std::move(chunk));
  return stream.release();
}

std::vector<std::vector<std::uint8_t>> chunk_list(PyObject* obj) { return to_list(obj, &to_bytes); }

// Holds every ProcessLock while another thread forks, with a callback slot, the kit's flex buffer
// and the running loop's completion queue alive: {state: whether the registry listed a lock within
// it} and, under "child", how the child that used each of them ended (0, or -1 for a signal).
PyObject* fork_with_every_lock_held() {
  static PyObject* get_running_loop = getattr(import("asyncio").get(), "get_running_loop").release();
  Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop));
  std::shared_ptr<LoopCompletions> queue = LoopCompletions::of(loop.get());
  utils::Slot<int> slot;
  slot.replace(1);
  tutel::FlexBuffer& buffer = tutel::flex_buffer();
  bool listed[3] = {};
  int child = -2;
  Py_BEGIN_ALLOW_THREADS;
  std::promise<void> forking;
  std::thread forker;
  {
    utils::EveryProcessLockHeld held;
    listed[0] = held.one_within(&slot, sizeof slot);
    listed[1] = held.one_within(&buffer, sizeof buffer);
    listed[2] = held.one_within(queue.get(), sizeof(LoopCompletions));
    forker = std::thread([&] {
      forking.set_value();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(10);
        static_cast<void>(slot.get());
        static_cast<void>(buffer.size());
        queue->forget(-1);
        ::_exit(0);
      }
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, 0) == pid) child = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    });
    forking.get_future().wait();
    // Long enough for the fork to be waiting for the locks in most runs; a fork that comes after
    // finds them free all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  forker.join();
  Py_END_ALLOW_THREADS;
  return Py_BuildValue("{s:O,s:O,s:O,s:i}", "callback slot", listed[0] ? Py_True : Py_False, "kit buffer",
                       listed[1] ? Py_True : Py_False, "loop completions", listed[2] ? Py_True : Py_False, "child",
                       child);
}

// A step of exit() that runs among the destructors of static objects, after those built later
// than its registration (exit() runs its steps in the reverse order): it ends the write side of
// the connection named, then waits until the other end is closed, or `wait_ms` passes. A worker
// still running then would meet the end of its stream, and close its end, while static objects
// are being destroyed.
std::atomic<int> g_connection_to_end{-1};
std::atomic<std::int32_t> g_connection_end_wait_ms{0};

void end_the_connection() {
  const int fd = g_connection_to_end.load();
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_connection_end_wait_ms.load());
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;  // closed there
  }
}

void end_connection_in_exit(std::int32_t wait_ms) {
  g_connection_end_wait_ms.store(wait_ms);
  static const bool registered = std::atexit(&end_the_connection) == 0;
  if (!registered) breakdown("exit() took no further step");
}

void connection_to_end_in_exit(std::int32_t fd) { g_connection_to_end.store(fd); }

PyMethodDef functions[] = {
    function<"noop", &op_noop>(),
    function<"hop", &hop, Optional<Int<"delay_ms", std::int32_t>>>(),
    function<"hops_ended", &hops_ended>(),
    function<"wait_hops_ended", &wait_hops_ended, Int<"n", std::int32_t>, Int<"wait_ms", std::int32_t>,
             Bool<"hold_lock">>(),
    function<"worker_count", &worker_count>(),
    function<"value", &value, Int<"v", std::int32_t>, Optional<Int<"delay_ms", std::int32_t>>>(),
    function<"failing", &op_fail, Text<"message">>(),
    function<"breaking", &op_breakdown, Text<"message">>(),
    function<"bad_value", &bad_value>(),
    function<"hold_lock", &op_hold, Int<"ms", std::int32_t>>(),
    function<"lock_is_free", &lock_is_free>(),
    function<"fork_with_every_lock_held", &fork_with_every_lock_held>(),
    function<"lock_waiting", &lock_waiting>(),
    function<"end_connection_in_exit", &end_connection_in_exit, Int<"wait_ms", std::int32_t>>(),
    function<"connection_to_end_in_exit", &connection_to_end_in_exit, Int<"fd", std::int32_t>>(),
    function<"stop_before_write", &stop_before_write, Int<"id", std::int32_t>>(),
    function<"stopped_before_write", &stopped_before_write>(),
    function<"let_write_go", &let_write_go>(),
    function<"claim_outcome", &claim_outcome, Int<"id", std::int32_t>>(),
    function<"sync_breakdown", &sync_breakdown, Text<"message">>(),
    function<"log_async", &log_async, Int<"level", std::uint8_t>, Text<"target">, Text<"text">>(),
    function<"log_bytes", &log_bytes, Int<"level", std::uint8_t>, Text<"target">, Bytes<"data">>(),
    function<"logs_while_lock_held", &logs_while_lock_held, Int<"level", std::uint8_t>, Text<"target">, Text<"text">,
             Int<"wait_ms", std::int32_t>>(),
    function<"logs_then_a_worker_logs", &logs_then_a_worker_logs, Int<"level", std::uint8_t>, Text<"target">,
             Int<"count", std::int32_t>, Text<"text">>(),
    function<"log_then_wait", &log_then_wait, Int<"level", std::uint8_t>, Text<"target">, Text<"text">>(),
    function<"gate_waiting", &gate_waiting>(),
    function<"open_gate", &open_gate>(),
    function<"calls_under_one_take", &calls_under_one_take, Object<"first">, Object<"second">>(),
    function<"finalizing", &is_finalizing>(),
    function<"mark_finalizing", &mark_finalizing_now>(),
    function<"release_references_meanwhile", &release_references_meanwhile>(),
    function<"stop_releasing", &stop_releasing>(),
    function<"release_a_reference_off_the_lock", &release_a_reference_off_the_lock>(),
    function<"log_off_any_call", &log_off_any_call, Int<"level", std::uint8_t>, Text<"target">, Text<"text">>(),
    {"convert", as_cfunction(&convert), METH_VARARGS | METH_KEYWORDS, nullptr},
    function<"signature", &signature, Arg<"a", &same>, Arg<"b", &same>, Arg<"c", &same>, Optional<Arg<"d", &same>>>(),
    function<"filter", &filter, Text<"name">>(),
    function<"parser_with_stream", &parser_with_stream, Text<"device_id">, Int<"msg_type", std::uint8_t>>(),
    function<"tcp_stream_of", &tcp_stream_of, Arg<"chunks", &chunk_list>, Int<"capacity", std::uint32_t>>(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "vexa_bridge_probe", "", 0, functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vexa::py

PyMODINIT_FUNC PyInit_vexa_bridge_probe(void) {
  using namespace vexa::py;
  return guarded([]() -> PyObject* {
    Ref m = Ref::check(PyModule_Create2(&probe_def, 3));
    Ref cell = Ref::check(cell_class().register_type());
    if (PyModule_AddObjectRef(m.get(), "Cell", cell.get()) < 0) throw_error_set();
    // Its start_data_stream takes this extension's MessageParser objects.
    Ref tcp_client = Ref::check(tcp_client_class().register_type());
    if (PyModule_AddObjectRef(m.get(), "PyTcpClient", tcp_client.get()) < 0) throw_error_set();
    install_logging_bridge();
    install_exit_hook(m.get());
    return m.release();
  });
}
