#include "modbus/shared_modbus_ctx.hpp"

namespace vexa::modbus {

asio::awaitable<SharedModbusCtx::Locked> SharedModbusCtx::lock() const {
  // The clone is taken before the wait so the context cannot end while this caller queues.
  std::shared_ptr<State> state = state_;
  if (reservation_ && reservation_->pending()) {
    auto guard = co_await reservation_->acquire();
    co_return Locked(std::move(state), std::move(guard));
  }
  auto guard = co_await state->mutex.lock();
  co_return Locked(std::move(state), std::move(guard));
}

SharedModbusCtx SharedModbusCtx::reserved() const {
  SharedModbusCtx copy(*this);
  copy.reservation_ = std::make_shared<utils::AsyncMutex::Ticket>(state_->mutex.reserve());
  return copy;
}

std::optional<SharedModbusCtx::Locked> SharedModbusCtx::try_lock() const {
  auto guard = state_->mutex.try_lock();
  if (!guard) return std::nullopt;
  return Locked(state_, std::move(*guard));
}

}  // namespace vexa::modbus
