// The fork registry: a ProcessLock is never copied held into a child, each rule runs in the child
// before its code does, and a child lets go of the descriptors the SDK opened.
#include "utils/forks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "wait_support.hpp"

namespace vexa::utils {
namespace {

// The exit code of child `pid`, or -1 when a signal (the alarm of a child that hung) ended it.
int exit_code_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Guarded {
  ProcessLock lock;
  long a = 0;
  long b = 0;  // always equal to `a` outside the lock
};

TEST(UtilsForks, AChildNeverFindsAProcessLockHeldOrItsStateHalfChanged) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes may be forked with their own locks held";
#endif
  Guarded guarded;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::lock_guard lock(guarded.lock);
      ++guarded.a;
      for (int i = 0; i < 100; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
      ++guarded.b;
    }
  });
  int hung = 0, torn = 0;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(10);
      std::lock_guard lock(guarded.lock);
      ::_exit(guarded.a == guarded.b ? 0 : 1);
    }
    const int code = exit_code_of(pid);
    hung += code == -1;
    torn += code == 1;
    if (hung + torn > 0) break;  // one is enough, and each hung child costs its alarm
  }
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(torn, 0);
}

int g_counter = 0;
std::string g_order;
void reset_counter() {
  g_counter = 0;
  g_order += "counter ";
}
void after_counter() { g_order += std::string("then ") + (g_counter == 0 ? "reset" : "kept"); }
const ForkRule counter_rule("a test's counter", InChild::Reset, &reset_counter);
const ForkRule after_rule("a test's later state", InChild::Reset, &after_counter);

TEST(UtilsForks, EveryRuleRunsInTheChildInTheOrderOfRegistrationAndIsListed) {
  g_counter = 5;
  g_order.clear();
  const unsigned generation = fork_generation();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    ::_exit(g_order == "counter then reset" && g_counter == 0 && fork_generation() == generation + 1 ? 0 : 1);
  }
  EXPECT_EQ(exit_code_of(pid), 0);
  EXPECT_EQ(g_counter, 5);
  EXPECT_EQ(g_order, "");
  const auto rules = fork_rules();
  auto at = [&](const char* name) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].first == name) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(at("a test's counter"), 0);
  EXPECT_EQ(at("a test's later state"), at("a test's counter") + 1);
  EXPECT_GE(at("the ports and connections the SDK opened"), 0);
  EXPECT_GE(at("the bridge and shared runtimes"), 0);
}

TEST(UtilsForks, AChildClosesItsCopyOfAHeldDescriptorAndThePortsLockFollowsTheParent) {
  char path[] = "/tmp/vexa_forks_XXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::close(made);
  const int fd = open_held([&] { return ::open(path, O_RDWR | O_CLOEXEC); });
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  int hold[2], running[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(running), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    ::close(hold[1]);
    const bool closed = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    char byte = closed ? 'y' : 'n';
    (void)::write(running[1], &byte, 1);
    (void)::read(hold[0], &byte, 1);  // alive until the parent has reopened the file
    ::_exit(closed ? 0 : 1);
  }
  ::close(hold[0]);
  ::close(running[1]);
  char child_ran = 0;  // the child's handlers run when it is first scheduled, not by fork()'s return here
  ASSERT_EQ(::read(running[0], &child_ran, 1), 1);
  ::close(running[0]);
  close_held(fd, [fd] { ::close(fd); });
  const int again = ::open(path, O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the child's copy still holds the lock";
  ::close(again);
  ::close(hold[1]);
  EXPECT_EQ(exit_code_of(pid), 0);
  ::unlink(path);
}

// An open or a close that waits in the kernel (a device that is slow to open, a tty that drains its
// output) must not hold up every fork of the process meanwhile.
TEST(UtilsForks, AForkDoesNotWaitForAHeldDescriptorsOpenOrClose) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes may be forked with their own locks held";
#endif
  struct Case {
    const char* name;
    void (*run)(const std::function<void()>& waiting);
  };
  const Case cases[] = {
      {"open",
       [](const std::function<void()>& waiting) {
         const int fd = open_held([&] {
           waiting();
           return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         });
         close_held(fd, [fd] { ::close(fd); });
       }},
      {"close",
       [](const std::function<void()>& waiting) {
         const int fd = open_held([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
         close_held(fd, [&] {
           waiting();
           ::close(fd);
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread slow([&] {
      c.run([&] {
        entered.set_value();
        released.wait();
      });
    });
    entered.get_future().wait();
    std::promise<int> forked;
    std::future<int> fork_done = forked.get_future();
    std::thread forking([&] {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      forked.set_value(exit_code_of(pid));
    });
    const bool in_time = fork_done.wait_for(test::kQuickStepWithin) == std::future_status::ready;
    release.set_value();
    forking.join();
    slow.join();
    EXPECT_TRUE(in_time) << "the fork waited for the " << c.name;
    EXPECT_EQ(fork_done.get(), 0);
  }
}

}  // namespace
}  // namespace vexa::utils
