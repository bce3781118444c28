#include "python/filters.hpp"

#include <vector>

#include "python/module.hpp"

namespace vexa::py {

namespace {

using tutel::BandPassFilter;
using tutel::BandStopFilter;
using tutel::LowPassFilter;

// The records never change once made, so a read needs no borrow.
template <class T, double T::*Field>
PyObject* read_field(PyObject* self, void*) {
  return PyFloat_FromDouble(Class<T>::value_of(self).*Field);
}

#define VEXA_FIELD(T, f) PyGetSetDef{#f, &read_field<T, &T::f>, nullptr, nullptr, nullptr}

template <class T>
ClassSpec filter_spec(const char* name, std::vector<PyGetSetDef> fields) {
  ClassSpec spec;
  spec.name = name;
  spec.basicsize = Class<T>::basicsize();
  spec.dealloc = &Class<T>::dealloc;
  spec.getsets = std::move(fields);
  return spec;
}

std::vector<PyGetSetDef> second_order_fields() {
  return {VEXA_FIELD(LowPassFilter, a),  VEXA_FIELD(LowPassFilter, d1), VEXA_FIELD(LowPassFilter, d2),
          VEXA_FIELD(LowPassFilter, w0), VEXA_FIELD(LowPassFilter, w1), VEXA_FIELD(LowPassFilter, w2)};
}

// The fields the band-pass and band-stop filters share, in their order.
template <class T>
std::vector<PyGetSetDef> fourth_order_fields() {
  return {VEXA_FIELD(T, a),  VEXA_FIELD(T, d1), VEXA_FIELD(T, d2), VEXA_FIELD(T, d3), VEXA_FIELD(T, d4),
          VEXA_FIELD(T, w0), VEXA_FIELD(T, w1), VEXA_FIELD(T, w2), VEXA_FIELD(T, w3), VEXA_FIELD(T, w4)};
}

ClassSpec band_pass_spec() { return filter_spec<BandPassFilter>("BandPassFilter", fourth_order_fields<BandPassFilter>()); }

ClassSpec band_stop_spec() {
  auto fields = fourth_order_fields<BandStopFilter>();
  fields.push_back(VEXA_FIELD(BandStopFilter, r));
  fields.push_back(VEXA_FIELD(BandStopFilter, s));
  return filter_spec<BandStopFilter>("BandStopFilter", std::move(fields));
}

#undef VEXA_FIELD

}  // namespace

Class<LowPassFilter>& low_pass_filter_class() {
  static auto* cls =
      new Class<LowPassFilter>([] { return filter_spec<LowPassFilter>("LowPassFilter", second_order_fields()); });
  return *cls;
}

Class<tutel::HighPassFilter>& high_pass_filter_class() {
  static auto* cls = new Class<tutel::HighPassFilter>(
      [] { return filter_spec<tutel::HighPassFilter>("HighPassFilter", second_order_fields()); });
  return *cls;
}

Class<BandPassFilter>& band_pass_filter_class() {
  static auto* cls = new Class<BandPassFilter>(&band_pass_spec);
  return *cls;
}

Class<BandStopFilter>& band_stop_filter_class() {
  static auto* cls = new Class<BandStopFilter>(&band_stop_spec);
  return *cls;
}

void add_filter_classes(PyObject* root) {
  add_class(root, low_pass_filter_class());
  add_class(root, high_pass_filter_class());
  add_class(root, band_pass_filter_class());
  add_class(root, band_stop_filter_class());
}

}  // namespace vexa::py
