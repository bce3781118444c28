// The console writer for the runtime facilities' events, installed by `orvik.init_config`.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "utils/logging.hpp"

namespace vexa::utils {

// Writes one line per event at Info or more severe, colour codes optional.
class ConsoleWriter {
 public:
  ConsoleWriter(std::FILE* out, bool colour) : out_(out), colour_(colour) {}
  void write(log::Level level, std::string_view target, std::string_view message) const;
  // The line as written, without the trailing newline.
  std::string format(log::Level level, std::string_view target, std::string_view message) const;
  bool colour() const { return colour_; }

 private:
  std::FILE* out_;
  bool colour_;
};

// Colour is on unless NO_COLOR holds a non-empty, valid UTF-8 text.
bool colour_from_environment();

// Installs the console writer once per process (later calls do nothing), then logs the
// version line. Breaks down with "Failed to set subscriber" if a writer is installed already.
void init_logging();
void init_logging_once();

// Hands an event of a runtime facility (not one of the module's own records) to the console
// writer, when one is installed and the level passes Info.
void runtime_event(log::Level level, std::string_view target, std::string_view message);

}  // namespace vexa::utils
