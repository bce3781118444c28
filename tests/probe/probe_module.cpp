// A test-only extension that drives the binding layer and the asyncio bridge directly:
// operations with chosen outcomes, a shared asynchronous mutex, argument conversions, and
// instances of classes that Python cannot construct.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/filters.hpp"
#include "python/logging_bridge.hpp"
#include "utils/async_mutex.hpp"
#include "utils/logging.hpp"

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

asio::awaitable<Result<long>> op_value(long v, long ms) {
  co_await pause(ms);
  co_return v;
}

asio::awaitable<Result<long>> op_fail(std::string msg) { co_return fail(std::move(msg)); }

asio::awaitable<Result<long>> op_breakdown(std::string msg) {
  breakdown(msg);
  co_return 0;
}

asio::awaitable<Result<void>> op_hold(long ms) {
  auto guard = co_await probe_mutex().lock();
  co_await pause(ms);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> op_log(int level, std::string target, std::string text) {
  VEXA_LOG(static_cast<log::Level>(level), target, text);
  co_return Result<void>{};
}

PyObject* to_long(long v) { return PyLong_FromLong(v); }

PyObject* noop(PyObject*, PyObject*) { return guarded([] { return spawn(op_noop()); }); }

PyObject* value(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&] {
    static constexpr std::array<Param, 2> p{{{"v"}, {"delay_ms", false}}};
    auto [v, d] = parse("value()", p, args, kw);
    long ms = d ? to_int<std::int32_t>(d) : 0;
    return spawn(op_value(to_int<std::int32_t>(v), ms), &to_long);
  });
}

PyObject* failing(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&] {
    static constexpr std::array<Param, 1> p{{{"message"}}};
    auto [m] = parse("failing()", p, args, kw);
    return spawn(op_fail(to_text(m)), &to_long);
  });
}

PyObject* breaking(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&] {
    static constexpr std::array<Param, 1> p{{{"message"}}};
    auto [m] = parse("breaking()", p, args, kw);
    return spawn(op_breakdown(to_text(m)), &to_long);
  });
}

PyObject* bad_value(PyObject*, PyObject*) {
  return guarded([] {
    return spawn(op_value(1, 0), [](long) -> PyObject* { breakdown("Invalid value for enum Probe"); });
  });
}

PyObject* hold_lock(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&] {
    static constexpr std::array<Param, 1> p{{{"ms"}}};
    auto [ms] = parse("hold_lock()", p, args, kw);
    return spawn(op_hold(to_int<std::int32_t>(ms)));
  });
}

PyObject* lock_is_free(PyObject*, PyObject*) {
  return guarded([] { return PyBool_FromLong(probe_mutex().try_lock().has_value()); });
}

PyObject* sync_breakdown(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<Param, 1> p{{{"message"}}};
    auto [m] = parse("sync_breakdown()", p, args, kw);
    breakdown(to_text(m));
  });
}

PyObject* log_async(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&] {
    static constexpr std::array<Param, 3> p{{{"level"}, {"target"}, {"text"}}};
    auto [l, t, x] = parse("log_async()", p, args, kw);
    return spawn(op_log(to_int<std::uint8_t>(l), to_text(t), to_text(x)));
  });
}

// logs_while_lock_held(level, target, text, wait_ms): logs from a new thread while this call keeps
// the interpreter lock; true when that thread finished within wait_ms, so it never needed the lock.
PyObject* logs_while_lock_held(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&] {
    static constexpr std::array<Param, 4> p{{{"level"}, {"target"}, {"text"}, {"wait_ms"}}};
    auto [l, t, x, w] = parse("logs_while_lock_held()", p, args, kw);
    auto level = static_cast<log::Level>(to_int<std::uint8_t>(l));
    std::string target = to_text(t);
    std::string text = to_text(x);
    auto wait = std::chrono::milliseconds(to_int<std::int32_t>(w));
    std::promise<void> logged;
    std::future<void> done = logged.get_future();
    std::thread worker([&] {
      VEXA_LOG(level, target, text);
      logged.set_value();
    });
    bool in_time = done.wait_for(wait) == std::future_status::ready;
    Py_BEGIN_ALLOW_THREADS;  // a worker stuck on the lock finishes now
    worker.join();
    Py_END_ALLOW_THREADS;
    return PyBool_FromLong(in_time);
  });
}

// Cell(value): a class holding one integer, with methods that keep `self` borrowed while they
// call back into Python, so that the callback can meet the borrow.
Class<long>& cell_class();

PyObject* cell_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return guarded([&] {
    static constexpr std::array<Param, 1> p{{{"value"}}};
    auto [v] = parse("Cell.__new__()", p, args, kw);
    return cell_class().make(arg(v, "value", to_int<std::int32_t>), type);
  });
}

PyObject* cell_read(PyObject* self, PyObject*) {
  return guarded([&] { return PyLong_FromLong(*cell_class().borrow_shared(self)); });
}

PyObject* cell_with_shared(PyObject* self, PyObject* func) {
  return guarded([&] {
    auto held = cell_class().borrow_shared(self);
    return PyObject_CallNoArgs(func);
  });
}

PyObject* cell_with_exclusive(PyObject* self, PyObject* func) {
  return guarded([&] {
    auto held = cell_class().borrow_exclusive(self);
    return PyObject_CallNoArgs(func);
  });
}

Class<long>& cell_class() {
  static auto* cls = new Class<long>([] {
    ClassSpec spec;
    spec.name = "Cell";
    spec.text_signature = "(value)";
    spec.basicsize = Class<long>::basicsize();
    spec.dealloc = &Class<long>::dealloc;
    spec.slots = {{Py_tp_new, reinterpret_cast<void*>(&cell_new)}};
    spec.methods = {
        {"read", &cell_read, METH_NOARGS, "read($self)\n--\n\n"},
        {"with_shared", &cell_with_shared, METH_O, "with_shared($self, func)\n--\n\n"},
        {"with_exclusive", &cell_with_exclusive, METH_O, "with_exclusive($self, func)\n--\n\n"},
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

// signature(a, b, c, d=None): echoes what the parser matched.
PyObject* signature(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<Param, 4> p{{{"a"}, {"b"}, {"c"}, {"d", false}}};
    auto r = parse("signature()", p, args, kw);
    Ref out = Ref::check(PyTuple_New(4));
    for (int i = 0; i < 4; ++i) {
      PyObject* item = r[i] ? r[i] : Py_None;
      Py_INCREF(item);
      PyTuple_SetItem(out.get(), i, item);
    }
    return out.release();
  });
}

// filter(name, fields): an instance of this module's copy of a filter class, its fields 1.0, 2.0,
// ... in declaration order, which nothing in the SDK itself ever makes.
PyObject* filter(PyObject*, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<Param, 1> p{{{"name"}}};
    auto [n] = parse("filter()", p, args, kw);
    const std::string name = to_text(n);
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
  });
}

PyMethodDef functions[] = {
    {"noop", &noop, METH_NOARGS, "noop()\n--\n\n"},
    {"value", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&value)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"failing", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&failing)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"breaking", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&breaking)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"bad_value", &bad_value, METH_NOARGS, nullptr},
    {"hold_lock", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&hold_lock)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"lock_is_free", &lock_is_free, METH_NOARGS, nullptr},
    {"sync_breakdown", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&sync_breakdown)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"log_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&log_async)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"logs_while_lock_held", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&logs_while_lock_held)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&convert)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"signature", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&signature)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&filter)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "vexa_bridge_probe", "", 0, functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vexa::py

PyMODINIT_FUNC PyInit_vexa_bridge_probe(void) {
  using namespace vexa::py;
  return guarded([]() -> PyObject* {
    Ref m = Ref::check(PyModule_Create2(&probe_def, 3));
    Ref cell = Ref::check(cell_class().register_type());
    if (PyModule_AddObjectRef(m.get(), "Cell", cell.get()) < 0) throw_error_set();
    install_logging_bridge();
    install_exit_hook(m.get());
    return m.release();
  });
}
