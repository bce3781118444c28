// The four filter classes of the root module: read-only float fields, no constructor.
#pragma once

#include "python/classes.hpp"
#include "tutel/filters.hpp"

namespace vexa::py {

Class<tutel::LowPassFilter>& low_pass_filter_class();
Class<tutel::HighPassFilter>& high_pass_filter_class();
Class<tutel::BandPassFilter>& band_pass_filter_class();
Class<tutel::BandStopFilter>& band_stop_filter_class();

// Adds the four classes to the root module, in their published order.
void add_filter_classes(PyObject* root);

}  // namespace vexa::py
