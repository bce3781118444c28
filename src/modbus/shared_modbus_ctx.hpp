// The shared handle of one Modbus context: reference-counted, one first-come-first-served lock.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "modbus/modbus_ctx.hpp"
#include "utils/async_mutex.hpp"

namespace vexa::modbus {

// Copying the handle is cloning it: every copy keeps the context alive, and the context (its
// port with it) ends with the last copy. All access to the context goes through lock(), so the
// operations of one client never interleave on the bus.
class SharedModbusCtx {
  struct State {
    explicit State(ModbusCtx c) : ctx(std::move(c)) {}
    utils::AsyncMutex mutex;
    ModbusCtx ctx;
  };

 public:
  // Holds the lock and a clone of the handle, so the context outlives the lock whatever happens
  // to the other holders meanwhile.
  class Locked {
   public:
    ModbusCtx& operator*() const { return state_->ctx; }
    ModbusCtx* operator->() const { return &state_->ctx; }

   private:
    friend class SharedModbusCtx;
    Locked(std::shared_ptr<State> state, utils::AsyncMutex::Guard guard)
        : state_(std::move(state)), guard_(std::move(guard)) {}
    // Declared first so it is destroyed last: the guard unlocks a mutex the state owns.
    std::shared_ptr<State> state_;
    utils::AsyncMutex::Guard guard_;
  };

  explicit SharedModbusCtx(ModbusCtx ctx) : state_(std::make_shared<State>(std::move(ctx))) {}

  // Waits in line for the context. Cancelling the wait leaves the line (see AsyncMutex). A handle
  // made by reserved() waits at the place it took then, once.
  asio::awaitable<Locked> lock() const;
  // A clone that has taken its place in the line now: the Python methods reserve when called, so
  // calls through one client are served in the order they were made, whichever of their
  // coroutines reaches the lock first.
  SharedModbusCtx reserved() const;
  std::optional<Locked> try_lock() const;

  // Holders of the context right now, running operations included (a snapshot, for tests).
  long use_count() const { return state_.use_count(); }
  // Operations queued for the lock right now (a snapshot, for tests).
  std::size_t waiting() const { return state_->mutex.waiting(); }

 private:
  std::shared_ptr<State> state_;
  // Shared by the copies of a reserved handle; the first lock() spends it.
  std::shared_ptr<utils::AsyncMutex::Ticket> reservation_;
};

}  // namespace vexa::modbus
