#include "orvik/upgrade/driver.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "orvik/firmware_type.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "orvik/upgrade/image.hpp"
#include "orvik/upgrade/procedures.hpp"
#include "orvik/upgrade/records.hpp"
#include "orvik/upgrade/session.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "proto/orvik/upgrade_cmd_builder.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/resource_lines.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vexa::orvik {

namespace {

namespace cmd = proto::orvik;

// An accepted start whose upgrade has not been handed to its task yet: if the start ends any
// other way (an error, a cancellation, a breakdown), the client's port is let go, as after any
// upgrade (the hand may already have been told to enter its upgrade mode, and a client opened
// next must find the port free), and then the record ends Aborted rather than stuck.
class StartClaim {
 public:
  StartClaim(std::shared_ptr<DeviceRecord> record, modbus::ModbusCtx& ctx) : record_(std::move(record)), ctx_(ctx) {}
  ~StartClaim() {
    if (!record_) return;
    if (auto closed = ctx_.client->disconnect(); !closed)
      VEXA_LOG(log::Level::Error, log_target::kDeviceOta, "close modbus serial port: " + closed.error().message);
    record_->set_state(DfuState::Aborted);
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  void hand_over() { record_.reset(); }

 private:
  std::shared_ptr<DeviceRecord> record_;
  modbus::ModbusCtx& ctx_;
};

std::chrono::steady_clock::duration silence_limit_from_environment() {
  static const std::chrono::steady_clock::duration limit = [] {
    const char* text = std::getenv("VEXA_DFU_SILENCE_MS");
    const long long ms = text ? std::atoll(text) : 0;
    return ms > 0 ? std::chrono::steady_clock::duration(std::chrono::milliseconds(ms))
                  : std::chrono::steady_clock::duration(kDfuSilenceLimit);
  }();
  return limit;
}

}  // namespace

DfuOptions default_dfu_options() {
  DfuOptions options;
  options.executor = utils::bridge_runtime().executor();
  options.silence_limit = silence_limit_from_environment();
  return options;
}

std::chrono::steady_clock::duration clamp_wait(std::uint64_t wait_secs) {
  using std::chrono::seconds;
  // Half the clock's range leaves room for any present the timer adds it to.
  constexpr auto kMax = static_cast<std::uint64_t>(
      std::chrono::duration_cast<seconds>(std::chrono::steady_clock::duration::max()).count() / 2);
  return seconds(static_cast<seconds::rep>(std::min(wait_secs, kMax)));
}

asio::awaitable<Result<void>> start_dfu(modbus::ModbusCtx& ctx, DfuRequest request, DfuOptions options) {
  const DfuProcedure procedure = is_modbus_v2() ? DfuProcedure::CommandFrames : DfuProcedure::Protobuf;
  const bool frames = procedure == DfuProcedure::CommandFrames;
  const std::uint8_t slave_id = request.slave_id;
  const std::string slave = "slave[" + std::to_string(slave_id) + "]";

  // Given up before its turn in the client's line: nothing of it has happened, nor will.
  if (request.given_up && request.given_up->called_off()) throw std::system_error(asio::error::operation_aborted);
  if (request.path.empty()) co_return fail("file path is empty");
  struct stat st {};
  if (::stat(request.path.c_str(), &st) != 0) co_return fail("file not exists");
  // The image is whole in memory before the hand is touched: a bad file never leaves a hand in
  // its upgrade mode.
  auto image = load_dfu_file(request.path, procedure);
  if (!image) co_return std::unexpected(image.error());

  auto record = get_or_create_device(ctx.port_name, slave_id);
  if (!record->try_start(std::move(request.reporter))) co_return fail("dfu is not available");
  StartClaim claim(record, ctx);

  if (frames) {
    VEXA_LOG(log::Level::Info, log_target::kDeviceOta, "enter OTA mode for " + slave);
  } else {
    assert_modbus_firmware();
    VEXA_LOG(log::Level::Debug, log_target::kDeviceOta, "set OTA mode for " + slave);
  }
  // Results are awaited apart from the tests that read them, and frames built into named locals:
  // GCC 12 mishandles temporaries that live across a co_await. Sent once: the hand may switch to
  // its boot loader before it answers.
  auto written =
      co_await modbus::write_single_register(ctx, slave_id, reg(RegisterAddressV1::EnterOta), 1, modbus::Send::Once);
  if (!written) co_return std::unexpected(written.error());
  VEXA_LOG(log::Level::Debug, log_target::kDeviceOta, "close modbus serial port");
  auto closed = co_await modbus::close_modbus_ctx(ctx);
  if (!closed) co_return std::unexpected(closed.error());
  if (!frames) {
    VEXA_LOG(log::Level::Info, log_target::kDeviceOta, "wait for device to enter OTA mode");
    co_await utils::sleep_for(clamp_wait(request.wait_secs));
  }

  // The reopen waits its turn in the port's line, taken when the start was called: an open of the
  // port asked for before the start goes first, and one asked for after it finds the upgrade there.
  utils::ResourceTurn turn =
      request.port_place ? std::move(*request.port_place) : utils::ResourceTurn::take(ctx.port_name);
  request.port_place.reset();
  auto port_turn = co_await turn.acquire();
  if (request.given_up && request.given_up->called_off()) throw std::system_error(asio::error::operation_aborted);
  VEXA_LOG(log::Level::Debug, log_target::kDeviceOta, "try open serial port: " + ctx.port_name);
  auto link = options.open_link(options.executor, ctx.port_name, frames ? kCommandFrameBaudrate : kProtobufBaudrate);
  port_turn.release();
  if (!link) co_return std::unexpected(link.error());
  auto session =
      std::make_unique<DfuSession>(record, std::move(*link), std::move(*image), slave_id, options.silence_limit);
  const auto first =
      frames ? *cmd::build_dfu_cmd({cmd::kDfuDeviceInfo, {}}, slave_id) : cmd::encode_enter_ota_request();
  auto sent = co_await session->write_frame(first);
  if (!sent) {
    if (frames) {
      const auto exit = cmd::dfu_cmd_exit_upgrade(slave_id, kExitAbortCode);
      (void)co_await session->write_frame(exit);
    }
    co_return std::unexpected(sent.error());
  }
  claim.hand_over();
  spawn_upgrade(options.executor, std::move(session), procedure);
  co_return Result<void>();
}

constexpr decltype(start_dfu_async) start_dfu_async{"Error starting DFU: ", FirmwareRule::None, &start_dfu};

namespace {

// At the give-up's place in the client's line, so after the start itself: an upgrade it handed to
// its task is stopped, and the place is held until the task has told Aborted and let the hand go.
// The port's line is held as long, first (as a close takes them): the upgrade's own link holds the
// port until then, and a client opened after the give-up must find it free.
asio::awaitable<void> abort_upgrade(std::optional<modbus::SharedModbusCtx> place, std::uint8_t slave_id,
                                    utils::ResourceTurn turn) {
  auto port_turn = co_await turn.acquire();
  if (!place) co_return;
  auto ctx = co_await place->lock();
  std::shared_ptr<UpgradeTask> task = get_or_create_device(ctx->port_name, slave_id)->running_task();
  if (!task) co_return;
  asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::all); });
  co_await task->ended->wait();
}

}  // namespace

utils::WithCallOff<Result<void>> start_dfu_give_up(modbus::SharedModbusCtx ctx, DfuRequest request,
                                                   DfuOptions options) {
  if (!request.given_up) request.given_up = std::make_shared<utils::CallOffMark>();
  std::shared_ptr<utils::CallOffMark> mark = request.given_up;
  request.port_place =
      std::make_shared<utils::ResourceTurn>(utils::ResourceTurn::take(ctx.fixed(&modbus::ModbusCtx::port_name)));
  const std::uint8_t slave_id = request.slave_id;
  // Without a hold on the client: a client dropped before a give-up has no upgrade of its own left
  // to abort (a running upgrade holds its client), and its port must close as it goes.
  auto undo = [client = ctx.weak(), port = ctx.fixed(&modbus::ModbusCtx::port_name), slave_id] {
    utils::ResourceTurn turn = utils::ResourceTurn::take(port);
    std::optional<modbus::SharedModbusCtx> place = client.lock();
    return abort_upgrade(place ? std::optional(place->reserved()) : std::nullopt, slave_id, std::move(turn));
  };
  auto executor = options.executor;
  return utils::give_up_through(std::move(mark), start_dfu_async(ctx, std::move(request), std::move(options)),
                                std::move(executor), std::move(undo));
}

}  // namespace vexa::orvik
