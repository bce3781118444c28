// One-shot channel and event: values from foreign threads and callbacks, closing, cancellation.
#include "utils/oneshot.hpp"

#include <memory>
#include <string>
#include <thread>

#include "utils_test_pool.hpp"

namespace vexa::utils {
namespace {

using testing::cancel;
using testing::ended_cancelled;
using testing::Pool;
using testing::result_of;

// Takes the receiver by reference, so it must outlive the coroutine; in return a test can go on
// using it after a cancelled receive.
asio::awaitable<std::expected<std::string, OneShotClosed>> receive(OneShotReceiver<std::string>& rx) {
  co_return co_await rx.recv();
}

// A C-style API that reports its result on a thread of its own, as platform callbacks do.
using DoneCallback = void (*)(void* user, const char* result);
// The caller must join the returned thread, and `user` must stay valid until `done` has run on it.
std::thread start_job(DoneCallback done, void* user) {
  return std::thread([done, user] { done(user, "job done"); });
}

asio::awaitable<std::expected<std::string, OneShotClosed>> run_job(std::thread& worker) {
  auto [tx, rx] = make_oneshot<std::string>();
  // The callback carries only a void pointer, so the sender moves to the heap and its ownership
  // passes to the callback.
  auto* user = new OneShotSender<std::string>(std::move(tx));
  worker = start_job(
      [](void* u, const char* result) {
        using Sender = OneShotSender<std::string>;
        // Takes back ownership, so the sender is freed when the callback returns, after the value
        // has been sent.
        std::unique_ptr<Sender> sender(static_cast<Sender*>(u));
        sender->send(result);
      },
      user);
  co_return co_await rx.recv();
}

TEST(UtilsOneShot, AwaitsAValueFromACallbackOnAForeignThread) {
  Pool pool(2);
  std::thread worker;
  auto got = pool.spawn(run_job(worker));
  EXPECT_EQ(result_of(got).value(), "job done");
  // `worker` is assigned inside the coroutine on a pool thread. Having the result first guarantees
  // that the assignment has happened, and a thread still joinable at its destruction would
  // terminate the process.
  worker.join();
}

TEST(UtilsOneShot, ValueSentBeforeTheAwaitIsThere) {
  Pool pool(2);
  auto [tx, rx] = make_oneshot<std::string>();
  // Nobody is receiving yet, so the channel has to keep the value; the refused second send must
  // not replace it.
  EXPECT_TRUE(tx.send("early"));
  EXPECT_FALSE(tx.send("second")) << "only the first value counts";
  auto got = pool.spawn(receive(rx));
  EXPECT_EQ(result_of(got).value(), "early");
}

TEST(UtilsOneShot, ClosedWhenTheLastSenderCopyGoesWithoutSending) {
  Pool pool(2);
  auto [tx, rx] = make_oneshot<std::string>();
  // `tx` is moved into `a` and then copied into `b`, so these two hold the channel open and each
  // can be dropped at a chosen moment.
  std::optional<OneShotSender<std::string>> a(std::move(tx));
  std::optional<OneShotSender<std::string>> b(*a);
  auto got = pool.spawn(receive(rx));
  a.reset();
  // `b` still lives, and nothing was sent, so there is no value to take; only dropping `b` ends
  // the pending receive with OneShotClosed.
  EXPECT_FALSE(rx.try_recv());
  b.reset();
  EXPECT_EQ(result_of(got), std::unexpected(OneShotClosed{}));
}

TEST(UtilsOneShot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  // The receiver was moved into the block above and destroyed there, so the sender sees it gone
  // although the variable `rx` is still in scope.
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send("nobody"));
}

TEST(UtilsOneShot, CancelledReceiveConsumesNothing) {
  Pool pool(2);
  auto [tx, rx] = make_oneshot<std::string>();
  auto strand = pool.strand();
  asio::cancellation_signal signal;
  auto first = pool.spawn(strand, signal, receive(rx));
  cancel(strand, signal);
  EXPECT_TRUE(ended_cancelled(first));

  // The cancelled receive has neither closed the channel nor used it up, so the send succeeds and
  // a second receive on the same `rx` gets the value.
  EXPECT_TRUE(tx.send("after"));
  auto second = pool.spawn(receive(rx));
  EXPECT_EQ(result_of(second).value(), "after");
}

TEST(UtilsOneShot, EventIsSetOnceAndReleasesALaterWaiter) {
  Pool pool(2);
  auto event = OneShotEvent::create();
  EXPECT_TRUE(event->set());
  EXPECT_FALSE(event->set());
  // The event was set before this wait began, so no later signal will come and the wait must
  // finish from the stored state.
  auto waited = pool.spawn(event->wait());
  EXPECT_NO_THROW(result_of(waited));
  EXPECT_TRUE(event->is_set());
}

}  // namespace
}  // namespace vexa::utils
