// orvik's open of a port waits for its turn in the port's line, whatever is ahead of it there.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>

#include "orvik/api.hpp"
#include "pty_pair.hpp"
#include "run_coroutine.hpp"
#include "serial/serial_port.hpp"
#include "utils/resource_lines.hpp"
#include "utils/runtime.hpp"

namespace vexa {
namespace {

using OpenResult = Result<std::shared_ptr<orvik::OpenedClient>>;

// A place taken before the open, and still held, stands for whatever was called on the port before
// it (a close waiting behind its client's last call, a give-up's undo): the port is still open
// there. The open runs on this thread's io_context, so an open that does not wait for its turn
// opens (and here fails) within the first poll; one that waits has not touched the port by then.
TEST(OrvikOpenLine, AnOpenWaitsUntilThePlaceAheadOfItInThePortsLineIsLetGo) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.opened());
  utils::ResourceTurn::Held ahead = utils::ResourceTurn::take(pty.path).acquire_blocking();
  auto held_open = serial::open_serial_port(utils::bridge_runtime().executor(), pty.path, serial::PortSettings{115200});
  ASSERT_TRUE(held_open.has_value()) << held_open.error().message;

  auto open = orvik::modbus_open_give_up(pty.path, 115200, 1);
  asio::io_context io;
  std::optional<OpenResult> outcome;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(open.operation), [&](std::exception_ptr e, OpenResult r) {
    thrown = e;
    outcome.emplace(std::move(r));
  });
  io.poll();
  EXPECT_FALSE(outcome.has_value()) << "the open did not wait for its turn: "
                                    << (outcome && !*outcome ? outcome->error().message : "it opened");

  EXPECT_FALSE((*held_open)->close());
  ahead.release();
  ASSERT_TRUE(test::run_until(io, [&] { return outcome.has_value(); }));
  ASSERT_FALSE(thrown);
  ASSERT_TRUE(*outcome) << (*outcome).error().message;
  EXPECT_TRUE((**outcome)->take().has_value());
}

}  // namespace
}  // namespace vexa
