#include "python/orvik/upgrade_reports.hpp"

#include <functional>
#include <string>
#include <utility>

#include "orvik/operation.hpp"
#include "utils/delivery_lines.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::py {

namespace {

// "<type>: <value>" and the traceback of the pending exception, which it clears. Never raises.
std::string take_exception_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(tb);
  std::string text = type_qualname(owned_value ? owned_value.get() : owned_type.get());
  if (owned_value) {
    Ref s = Ref::steal(PyObject_Str(owned_value.get()));
    if (s) {
      Py_ssize_t n = 0;
      const char* d = PyUnicode_AsUTF8AndSize(s.get(), &n);
      if (d && n > 0) text += ": " + std::string(d, static_cast<std::size_t>(n));
    }
  }
  if (owned_tb) {
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O", owned_tb.get())) : Ref();
    Ref empty = lines ? Ref::steal(PyUnicode_FromString("")) : Ref();
    Ref joined = empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    Py_ssize_t n = 0;
    const char* d = joined ? PyUnicode_AsUTF8AndSize(joined.get(), &n) : nullptr;
    if (d && n > 0) text += "\nTraceback (most recent call last):\n" + std::string(d, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return text;
}

struct Report {
  bool is_state;
  std::uint8_t state;
  float progress;
};

class PyDfuReporter final : public orvik::DfuReporter, public std::enable_shared_from_this<PyDfuReporter> {
 public:
  PyDfuReporter(PyObject* state_cb, PyObject* progress_cb, std::uint8_t slave_id,
                std::shared_ptr<utils::CallOffMark> given_up)
      : state_cb_(Ref::borrow(state_cb).release()),
        progress_cb_(Ref::borrow(progress_cb).release()),
        slave_id_(slave_id),
        given_up_(std::move(given_up)) {}
  // The last holder may be the upgrade's task, off the interpreter lock.
  ~PyDfuReporter() override {
    decref_later(state_cb_);
    decref_later(progress_cb_);
  }

  // Reports come under the upgrade record's lock, which a thread holding the interpreter lock
  // may take: their records are made where they are delivered, off that lock.
  void report_state(orvik::DfuState state) override { push(Report{true, static_cast<std::uint8_t>(state), 0.0f}); }

  void report_progress(float progress) override { push(Report{false, 0, progress}); }

  // On the upgrade's delivery line, under the interpreter lock.
  void call(const Report& report) {
    if (report.is_state) {
      VEXA_LOG(log::Level::Debug, log_target::kHandClient,
               "DFU state: " + std::string(enum_name(static_cast<orvik::DfuState>(report.state))));
    } else {
      VEXA_LOG(log::Level::Debug, log_target::kHandClient, "DFU progress: " + orvik::progress_percent(report.progress));
    }
    PyObject* callable = report.is_state ? state_cb_ : progress_cb_;
    if (!callable) return;  // the upgrade has ended
    const bool final_state = report.is_state && orvik::is_final(static_cast<orvik::DfuState>(report.state));
    // Asked here, under the interpreter lock that cancel() holds too: a report made before the
    // give-up but delivered after it is as much after it, to the caller, as one made later.
    if (given_up_ && given_up_->called_off() && !final_state) return;
    // A run of reports shares one take of the lock: each report asks for itself whether the exit
    // has begun, which waits for the callable that is running and starts no other.
    if (exit_begun()) return;
    Ref args = Ref::steal(report.is_state ? Py_BuildValue("(ii)", int{slave_id_}, int{report.state})
                                          : Py_BuildValue("(id)", int{slave_id_}, double{report.progress}));
    Ref result = args ? Ref::steal(PyObject_Call(callable, args.get(), nullptr)) : Ref();
    if (!result) {
      VEXA_LOG(log::Level::Error, log_target::kHandClient, "Failed to call Python callback: " + take_exception_text());
    }
    if (report.is_state && orvik::is_final(static_cast<orvik::DfuState>(report.state))) {
      // The last report: the callables go now, under the lock, rather than whenever the reporter's
      // last holder on some worker queues them. They often hold the client's owner, and a program
      // that drops it next expects its port free.
      Py_CLEAR(state_cb_);
      Py_CLEAR(progress_cb_);
    }
  }

 private:
  void push(Report report);

  PyObject* state_cb_;
  PyObject* progress_cb_;
  const std::uint8_t slave_id_;
  const std::shared_ptr<utils::CallOffMark> given_up_;
};

// One line per upgrade: its reports reach the callables in the order it made them, each once, and
// none is dropped. The line holds the reporter while reports wait.
utils::DeliveryLines<std::shared_ptr<PyDfuReporter>, Report>& dfu_lines() {
  static auto* lines = new std::shared_ptr(utils::make_delivery_lines<std::shared_ptr<PyDfuReporter>, Report>({
      .run = [](const std::shared_ptr<PyDfuReporter>& reporter, Report&& report,
                std::size_t /*dropped: none, all are kept*/) { reporter->call(report); },
      .around_batch =
          [](const std::function<void()>& deliveries) {
            Gil gil;
            if (gil) deliveries();
          },
      .bound = 64,
      .batch_size = 16,
  }));
  return **lines;
}

void PyDfuReporter::push(Report report) { dfu_lines().push(shared_from_this(), report, utils::Fit::kKept); }

}  // namespace

std::shared_ptr<orvik::DfuReporter> make_dfu_reporter(PyObject* state_cb, PyObject* progress_cb, std::uint8_t slave_id,
                                                      std::shared_ptr<utils::CallOffMark> given_up) {
  return std::make_shared<PyDfuReporter>(state_cb, progress_cb, slave_id, std::move(given_up));
}

}  // namespace vexa::py
