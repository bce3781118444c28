#include "python/tutel/buffers.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "python/module.hpp"
#include "python/rows.hpp"
#include "tutel/data.hpp"
#include "tutel/sample_conversions.hpp"
#include "tutel/sensor_buffer_limits.hpp"
#include "utils/prefetch.hpp"

namespace vexa::py {

namespace {

// Sensor values are mostly whole numbers of a 16-bit range (every flex value is), repeated over and
// over by a stream: the float of each such number is made once and shared, as floats are
// immutable, which spares a reader of many rows an allocation and a free for nearly every value.
// Only the interpreter-lock holder reads rows, so the table needs no lock of its own; its floats
// live as long as the process.
PyObject* number(double v) {
  if (v >= -32768.0 && v <= 32767.0) {
    const int whole = static_cast<int>(v);
    // The same bits: -0.0 and fractions get floats of their own.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(whole)) == std::bit_cast<std::uint64_t>(v)) {
      static PyObject* shared[65536] = {};
      PyObject*& slot = shared[whole + 32768];
      if (!slot) slot = PyFloat_FromDouble(v);
      Py_XINCREF(slot);
      return slot;  // null when the float could not be made: the error is set
    }
  }
  return PyFloat_FromDouble(v);
}
PyObject* number(std::int32_t v) { return PyLong_FromLong(v); }

template <class Value>
PyObject* row_list(const std::vector<Value>& row) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(row.size())));
  for (std::size_t i = 0; i < row.size(); ++i) {
    PyObject* item = number(row[i]);
    if (!item) throw_error_set();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

// Records whose first bytes are fetched ahead of their conversion: a stream's records were
// written long before, mostly on other threads, and are rarely in this thread's cache.
constexpr std::size_t kReadAhead = 4;

// The records leave the buffer under its lock; conversions and list building happen after it
// is released, so the dispatch task never waits on them.
template <class Record, class Value>
PyObject* read_rows(tutel::RecordBuffer<Record>& buffer, std::size_t take, bool clean,
                    void (*convert)(const Record&, std::vector<Value>&)) {
  std::vector<tutel::RecordRef<Record>> records = buffer.take_newest(take, clean);
  Ref rows = Ref::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  std::vector<Value> row;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + kReadAhead < records.size()) utils::prefetch_read(records[i + kReadAhead].get());
    convert(*records[i], row);
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), row_list(row));
  }
  return rows.release();
}

template <auto Buffer, auto Convert>
PyObject* get_buffer(std::size_t take, bool clean) {
  return read_rows(Buffer(), take, clean, Convert);
}

template <auto Limit>
void set_limit(std::size_t length) {
  Limit().set(length);
}

template <auto Buffer>
void clear() {
  Buffer().clear();
}

using Length = std::size_t;

PyMethodDef functions[] = {
    function<"tutel_set_flex_buffer_cfg", &set_limit<&tutel::flex_buffer_limit>, Int<"buff_len", Length>>(),
    function<"tutel_set_afe_buffer_cfg", &set_limit<&tutel::afe_buffer_limit>, Int<"buff_len", Length>>(),
    function<"tutel_set_imu_buffer_cfg", &set_limit<&tutel::imu_buffer_limit>, Int<"imu_buffer_len", Length>>(),
    function<"tutel_set_mag_buffer_cfg", &set_limit<&tutel::mag_buffer_limit>, Int<"mag_buffer_len", Length>>(),
    function<"tutel_clear_flex_buffer", &clear<&tutel::flex_buffer>>(),
    function<"tutel_clear_afe_buffer", &clear<&tutel::afe_buffer>>(),
    function<"tutel_clear_imu_buffer", &clear<&tutel::imu_buffer>>(),
    function<"tutel_clear_mag_buffer", &clear<&tutel::mag_buffer>>(),
    function<"get_flex_buffer", &get_buffer<&tutel::flex_buffer, &tutel::flex_row>, Int<"take", Length>,
             Bool<"clean">>(),
    function<"get_afe_buffer", &get_buffer<&tutel::afe_buffer, &tutel::afe_row>, Int<"take", Length>, Bool<"clean">>(),
    function<"get_imu_buffer", &get_buffer<&tutel::imu_buffer, &tutel::imu_row>, Int<"take", Length>, Bool<"clean">>(),
    function<"get_mag_buffer", &get_buffer<&tutel::mag_buffer, &tutel::mag_row>, Int<"take", Length>, Bool<"clean">>(),
};

}  // namespace

void add_buffer_functions(PyObject* module) {
  for (PyMethodDef& def : functions) add_function(module, &def);
}

}  // namespace vexa::py
