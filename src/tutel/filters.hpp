// The filter records of the root module: plain coefficient and state fields, nothing more. No
// filtering is done anywhere in the SDK, and nothing in it makes one of these records.
#pragma once

namespace vexa::tutel {

// A second-order section; the low-pass and the high-pass filter share it.
struct LowPassFilter {
  double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
};
// The same fields in the same order: one set of attribute readers serves both classes.
using HighPassFilter = LowPassFilter;

struct BandPassFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
};

struct BandStopFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0, r = 0, s = 0;
};

}  // namespace vexa::tutel
