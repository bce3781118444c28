// A hand operation test against the scripted slave: one shared context, the slave's register
// image, its request log and the captured log records.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/operation.hpp"
#include "run_coroutine.hpp"
#include "scripted_port.hpp"

namespace vexa::test {

// (function, address, count, values) of one request as the slave saw it.
struct HandRequest {
  int function;
  int address;
  int count;
  std::vector<std::uint16_t> values;
  friend bool operator==(const HandRequest&, const HandRequest&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HandRequest& t) {
    os << "{fn " << t.function << " @" << t.address << " x" << t.count << " [";
    for (auto v : t.values) os << v << ",";
    return os << "]}";
  }
};

inline constexpr int kReadHolding = 3, kReadInput = 4, kWriteSingle = 6, kWriteMultiple = 16;

class ScriptedHandTest : public ::testing::Test {
 protected:
  ScriptedHandTest()
      : state(std::make_shared<ScriptedPort::State>()),
        shared(modbus::make_modbus_ctx("scripted", std::make_unique<ScriptedPort>(io.get_executor(), state), 1)) {
    orvik::set_fw_type(orvik::OrvikFirmwareType::V1Touch);
    log_capture().clear();
  }
  ~ScriptedHandTest() override { orvik::set_fw_type(orvik::OrvikFirmwareType::V1Touch); }

  void SetUp() override { ASSERT_TRUE(log_capture().installed); }

  // Forgets the requests and records of earlier steps.
  void forget() {
    state->seen.clear();
    log_capture().clear();
  }

  std::vector<HandRequest> traffic() const {
    std::vector<HandRequest> out;
    for (const auto& s : state->seen) out.push_back({int(s.function), s.address, s.count, s.values});
    return out;
  }

  std::vector<std::string> records(log::Level level, std::string_view target = vexa::log_target::kOrvikApi) {
    return log_capture().messages(level, target);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return vexa::test::run(io, std::move(op));
  }

  // The breakdown text of `f`, or "no breakdown".
  static std::string breakdown_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Breakdown& b) {
      return b.what();
    }
    return "no breakdown";
  }

  // `n` requests answered normally, then three that get no answer: the (n+1)th request fails.
  void fail_request_after(std::size_t n) {
    state->script.assign(n, Behavior::normal());
    for (int i = 0; i < 3; ++i) state->script.push_back(Behavior::silent());
  }

  asio::io_context io;
  std::shared_ptr<ScriptedPort::State> state;
  modbus::SharedModbusCtx shared;
};

}  // namespace vexa::test
