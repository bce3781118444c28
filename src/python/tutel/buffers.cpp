#include "python/tutel/buffers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "callback/buffer_limits.hpp"
#include "data_handler/afe_handler.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "tutel/data.hpp"

namespace vexa::py {

namespace {

PyObject* number(double v) { return PyFloat_FromDouble(v); }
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

// The records leave the buffer under its lock; conversions and list building happen after it
// is released, so the dispatch task never waits on them.
template <class Record, class Value>
PyObject* read_rows(tutel::RecordBuffer<Record>& buffer, std::size_t take, bool clean,
                    void (*convert)(const Record&, std::vector<Value>&)) {
  std::vector<tutel::RecordRef<Record>> records = buffer.take_newest(take, clean);
  Ref rows = Ref::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  std::vector<Value> row;
  for (std::size_t i = 0; i < records.size(); ++i) {
    convert(*records[i], row);
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), row_list(row));
  }
  return rows.release();
}

template <class Record, class Value>
PyObject* get_buffer(const char* full_name, tutel::RecordBuffer<Record>& (*buffer)(),
                     void (*convert)(const Record&, std::vector<Value>&), PyObject* args,
                     PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 2> params{{{"take"}, {"clean"}}};
    auto [take_obj, clean_obj] = parse(full_name, params, args, kwargs);
    auto take = arg(take_obj, "take", to_int<std::size_t>);
    bool clean = arg(clean_obj, "clean", to_bool);
    return read_rows(buffer(), take, clean, convert);
  });
}

PyObject* set_limit(const char* full_name, const char* param, callback::BufferLimit& (*limit)(),
                    PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const std::array<Param, 1> params{{{param}}};
    auto [len_obj] = parse(full_name, params, args, kwargs);
    limit().set(arg(len_obj, param, to_int<std::size_t>));
    Py_RETURN_NONE;
  });
}

template <class Record>
PyObject* clear(tutel::RecordBuffer<Record>& (*buffer)()) {
  return guarded([&]() -> PyObject* {
    buffer().clear();
    Py_RETURN_NONE;
  });
}

PyObject* set_flex_cfg(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_limit("tutel_set_flex_buffer_cfg()", "buff_len", &callback::flex_buffer_limit, args, kwargs);
}
PyObject* set_afe_cfg(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_limit("tutel_set_afe_buffer_cfg()", "buff_len", &callback::afe_buffer_limit, args, kwargs);
}
PyObject* set_imu_cfg(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_limit("tutel_set_imu_buffer_cfg()", "imu_buffer_len", &callback::imu_buffer_limit, args, kwargs);
}
PyObject* set_mag_cfg(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_limit("tutel_set_mag_buffer_cfg()", "mag_buffer_len", &callback::mag_buffer_limit, args, kwargs);
}

PyObject* clear_flex(PyObject*, PyObject*) { return clear(&tutel::flex_buffer); }
PyObject* clear_afe(PyObject*, PyObject*) { return clear(&tutel::afe_buffer); }
PyObject* clear_imu(PyObject*, PyObject*) { return clear(&tutel::imu_buffer); }
PyObject* clear_mag(PyObject*, PyObject*) { return clear(&tutel::mag_buffer); }

PyObject* get_flex(PyObject*, PyObject* args, PyObject* kwargs) {
  return get_buffer("get_flex_buffer()", &tutel::flex_buffer, &data_handler::flex_row, args, kwargs);
}
PyObject* get_afe(PyObject*, PyObject* args, PyObject* kwargs) {
  return get_buffer("get_afe_buffer()", &tutel::afe_buffer, &data_handler::afe_row, args, kwargs);
}
PyObject* get_imu(PyObject*, PyObject* args, PyObject* kwargs) {
  return get_buffer("get_imu_buffer()", &tutel::imu_buffer, &data_handler::imu_row, args, kwargs);
}
PyObject* get_mag(PyObject*, PyObject* args, PyObject* kwargs) {
  return get_buffer("get_mag_buffer()", &tutel::mag_buffer, &data_handler::mag_row, args, kwargs);
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef functions[] = {
    {"tutel_set_flex_buffer_cfg", as_cfunction(&set_flex_cfg), kArgs, "tutel_set_flex_buffer_cfg(buff_len)\n--\n\n"},
    {"tutel_set_afe_buffer_cfg", as_cfunction(&set_afe_cfg), kArgs, "tutel_set_afe_buffer_cfg(buff_len)\n--\n\n"},
    {"tutel_set_imu_buffer_cfg", as_cfunction(&set_imu_cfg), kArgs,
     "tutel_set_imu_buffer_cfg(imu_buffer_len)\n--\n\n"},
    {"tutel_set_mag_buffer_cfg", as_cfunction(&set_mag_cfg), kArgs,
     "tutel_set_mag_buffer_cfg(mag_buffer_len)\n--\n\n"},
    {"tutel_clear_flex_buffer", &clear_flex, METH_NOARGS, "tutel_clear_flex_buffer()\n--\n\n"},
    {"tutel_clear_afe_buffer", &clear_afe, METH_NOARGS, "tutel_clear_afe_buffer()\n--\n\n"},
    {"tutel_clear_imu_buffer", &clear_imu, METH_NOARGS, "tutel_clear_imu_buffer()\n--\n\n"},
    {"tutel_clear_mag_buffer", &clear_mag, METH_NOARGS, "tutel_clear_mag_buffer()\n--\n\n"},
    {"get_flex_buffer", as_cfunction(&get_flex), kArgs, "get_flex_buffer(take, clean)\n--\n\n"},
    {"get_afe_buffer", as_cfunction(&get_afe), kArgs, "get_afe_buffer(take, clean)\n--\n\n"},
    {"get_imu_buffer", as_cfunction(&get_imu), kArgs, "get_imu_buffer(take, clean)\n--\n\n"},
    {"get_mag_buffer", as_cfunction(&get_mag), kArgs, "get_mag_buffer(take, clean)\n--\n\n"},
};

}  // namespace

void add_buffer_functions(PyObject* module) {
  for (PyMethodDef& def : functions) add_function(module, &def);
}

}  // namespace vexa::py
