// A decoded frame payload: its family, its direction (source and destination module) and its message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "generated/orvik_proto.hpp"
#include "generated/tutel_proto.hpp"
#include "proto/boxed.hpp"
#include "proto/enums.hpp"
#include "utils/call_off_mark.hpp"

namespace vexa::proto {

// A direction: the variant's alternatives in direction order, each message on the heap.
template <class Names, class... Messages>
class DirectedMessage {
 public:
  using Variant = std::variant<Boxed<Messages>...>;

  template <class M>
  requires(std::is_same_v<M, Messages> || ...) explicit DirectedMessage(M message)
      : value_(std::in_place_type<Boxed<M>>, std::move(message)) {}

  // Takes over a message already on the heap (decoded in place), without moving it.
  template <class M>
  requires(std::is_same_v<M, Messages> || ...) explicit DirectedMessage(Boxed<M> message)
      : value_(std::in_place_type<Boxed<M>>, std::move(message)) {}

  // Picks the direction by index when two directions would carry the same type (none do today).
  template <std::size_t I, class M>
  DirectedMessage(std::in_place_index_t<I> index, M message) : value_(index, std::move(message)) {}

  std::size_t index() const { return value_.index(); }
  std::string_view direction_name() const { return Names::kNames[value_.index()]; }

  template <class M>
  const M* get_if() const {
    const auto* boxed = std::get_if<Boxed<M>>(&value_);
    return boxed ? &**boxed : nullptr;
  }
  template <class M>
  M* get_if() {
    auto* boxed = std::get_if<Boxed<M>>(&value_);
    return boxed ? &**boxed : nullptr;
  }

  // Calls f(direction name, message).
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& boxed) -> decltype(auto) { return f(direction_name(), *boxed); }, value_);
  }

  friend bool operator==(const DirectedMessage&, const DirectedMessage&) = default;

 private:
  Variant value_;
};

struct OrvikDirectionNames {
  static constexpr std::array<std::string_view, 8> kNames = {"App2Mtr",    "App2McuStd",  "App2McuPrem", "Mtr2App",
                                                             "Mcu2AppStd", "Mcu2AppPrem", "Mcu2Mtr",     "Mtr2Mcu"};
};
struct TutelDirectionNames {
  static constexpr std::array<std::string_view, 6> kNames = {"App2Dongle", "Dongle2App",   "App2Sensor",
                                                             "Sensor2App", "AppToCtrlBox", "CtrlBoxToApp"};
};

// A hand message by direction: App2Mtr, App2McuStd, App2McuPrem, Mtr2App, Mcu2AppStd,
// Mcu2AppPrem, Mcu2Mtr, Mtr2Mcu (index order).
using OrvikMessage = DirectedMessage<OrvikDirectionNames, orvik_proto::UAppToMtr, orvik_proto::UAppToMainStd,
                                     orvik_proto::UAppToMainPrem, orvik_proto::UMtrToApp, orvik_proto::UMainToAppStd,
                                     orvik_proto::UMainToAppPrem, orvik_proto::UMainToMtr, orvik_proto::UMtrToMain>;

// A teaching-kit message by direction: App2Dongle, Dongle2App, App2Sensor, Sensor2App,
// AppToCtrlBox, CtrlBoxToApp (index order).
using TutelMessage =
    DirectedMessage<TutelDirectionNames, tutel_proto::AppDongle, tutel_proto::DongleApp, tutel_proto::AppSensor,
                    tutel_proto::SensorApp, tutel_proto::AppToControlBox, tutel_proto::ControlBoxToApp>;

// The family tag: 0 `Tutel`, 1 `Orvik`.
class DecodedMessage {
 public:
  explicit DecodedMessage(TutelMessage m) : value_(std::in_place_index<0>, std::move(m)) {}
  explicit DecodedMessage(OrvikMessage m) : value_(std::in_place_index<1>, std::move(m)) {}

  MsgType family() const { return value_.index() == 0 ? MsgType::Tutel : MsgType::Orvik; }
  std::string_view family_name() const { return value_.index() == 0 ? "Tutel" : "Orvik"; }

  const TutelMessage* tutel() const { return std::get_if<0>(&value_); }
  const OrvikMessage* orvik() const { return std::get_if<1>(&value_); }
  TutelMessage* tutel() { return std::get_if<0>(&value_); }
  OrvikMessage* orvik() { return std::get_if<1>(&value_); }

  std::string_view direction_name() const {
    return std::visit([](const auto& m) { return m.direction_name(); }, value_);
  }

  friend bool operator==(const DecodedMessage&, const DecodedMessage&) = default;

 private:
  std::variant<TutelMessage, OrvikMessage> value_;
};

// One item of a parser's broadcast channel: the parser's device id and what it decoded.
struct ParsedMessage {
  std::string device_id;
  DecodedMessage message;
  // The give-up mark of the start whose parser published the message; none for a parser that no
  // start owns. Not part of the message's value.
  std::shared_ptr<const utils::CallOffMark> origin;

  friend bool operator==(const ParsedMessage& a, const ParsedMessage& b) {
    return a.device_id == b.device_id && a.message == b.message;
  }
};

}  // namespace vexa::proto
