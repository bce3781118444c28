/*
 * Describes four filter structs to Python as tables of attributes, each tying an attribute name to
 * a data member. Low-pass and high-pass share one table builder, band-pass and band-stop another,
 * and band-stop adds two fields of its own. Each accessor makes its Class object on first use and
 * hands it a function that yields the spec; add_filter_classes passes all four to the module.
 */
#include "python/filters.hpp"

#include <vector>

#include "python/module.hpp"
#include "python/rows.hpp"

namespace vexa::py {

namespace {

using LowPass = Rows<"LowPassFilter", &low_pass_filter_class>;
using HighPass = Rows<"HighPassFilter", &high_pass_filter_class>;
using BandPass = Rows<"BandPassFilter", &band_pass_filter_class>;
using BandStop = Rows<"BandStopFilter", &band_stop_filter_class>;

// Read-only fields, no documentation, no constructor.
template <class R>
ClassSpec filter_spec(std::vector<PyGetSetDef> fields) {
  ClassSpec spec = R::spec();
  // Replaces whatever getsets R::spec() put there, so `fields` must be the complete list.
  spec.getsets = std::move(fields);
  return spec;
}

// T follows from R, so the member pointers are those of the struct R wraps; one that lacks any of
// these members fails to compile.
template <class R, class T = typename R::value_type>
std::vector<PyGetSetDef> second_order_fields() {
  return {R::template attribute<"a", &T::a>(),   R::template attribute<"d1", &T::d1>(),
          R::template attribute<"d2", &T::d2>(), R::template attribute<"w0", &T::w0>(),
          R::template attribute<"w1", &T::w1>(), R::template attribute<"w2", &T::w2>()};
}

// The fields the band-pass and band-stop filters share, in their order.
template <class R, class T = typename R::value_type>
std::vector<PyGetSetDef> fourth_order_fields() {
  return {R::template attribute<"a", &T::a>(),   R::template attribute<"d1", &T::d1>(),
          R::template attribute<"d2", &T::d2>(), R::template attribute<"d3", &T::d3>(),
          R::template attribute<"d4", &T::d4>(), R::template attribute<"w0", &T::w0>(),
          R::template attribute<"w1", &T::w1>(), R::template attribute<"w2", &T::w2>(),
          R::template attribute<"w3", &T::w3>(), R::template attribute<"w4", &T::w4>()};
}

ClassSpec band_stop_spec() {
  auto fields = fourth_order_fields<BandStop>();
  // Appended after the ten shared fields, so band-stop ends with twelve.
  fields.push_back(BandStop::attribute<"r", &tutel::BandStopFilter::r>());
  fields.push_back(BandStop::attribute<"s", &tutel::BandStopFilter::s>());
  return filter_spec<BandStop>(std::move(fields));
}

}  // namespace

Class<tutel::LowPassFilter>& low_pass_filter_class() {
  // Initialized once, even with concurrent first calls, and never deleted, so the returned
  // reference stays valid while static objects are destroyed at exit.
  static auto* cls =
      new Class<tutel::LowPassFilter>([] { return filter_spec<LowPass>(second_order_fields<LowPass>()); });
  return *cls;
}

Class<tutel::HighPassFilter>& high_pass_filter_class() {
  static auto* cls =
      new Class<tutel::HighPassFilter>([] { return filter_spec<HighPass>(second_order_fields<HighPass>()); });
  return *cls;
}

Class<tutel::BandPassFilter>& band_pass_filter_class() {
  static auto* cls =
      new Class<tutel::BandPassFilter>([] { return filter_spec<BandPass>(fourth_order_fields<BandPass>()); });
  return *cls;
}

Class<tutel::BandStopFilter>& band_stop_filter_class() {
  static auto* cls = new Class<tutel::BandStopFilter>(&band_stop_spec);
  return *cls;
}

void add_filter_classes(PyObject* root) {
  add_class(root, low_pass_filter_class());
  add_class(root, high_pass_filter_class());
  add_class(root, band_pass_filter_class());
  add_class(root, band_stop_filter_class());
}

}  // namespace vexa::py
