#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "single_instance.hpp"
#include "support.hpp"

namespace mavo::desktop {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, SecondClaimAsksTheFirstToRaise) {
  testing::TempDir dir;
  auto first = InstanceLock::claim(dir / "app");
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  auto second = InstanceLock::claim(dir / "app");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(*second) << "a second instance on the same directory";

  std::atomic<int> raised{0};
  std::thread primary([&] {
    if ((**first)->acceptRaiseRequest()) ++raised;
  });
  auto asked = askToRaise(dir / "app", 2s);
  primary.join();
  EXPECT_TRUE(asked) << asked.error().text;
  EXPECT_EQ(raised, 1);

  // Another directory is another instance.
  auto other = InstanceLock::claim(dir / "other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);

  // Once the first is gone the next launch becomes the instance, despite the stale socket file.
  first->reset();
  auto next = InstanceLock::claim(dir / "app");
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_TRUE(*next);
}

// A lock held by a process that was killed is free again: the kernel drops it with the process.
TEST(SingleInstance, LockOfAKilledInstanceIsFree) {
  testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = InstanceLock::claim(dir / "app");
    (void)!::write(ready[1], held && *held ? "y" : "n", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = InstanceLock::claim(dir / "app");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  auto freed = InstanceLock::claim(dir / "app");
  ASSERT_TRUE(freed) << freed.error().text;
  EXPECT_TRUE(*freed);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(SingleInstance, UnreachableInstanceAndDeepDirectories) {
  testing::TempDir dir;
  // Far longer than a socket address can hold.
  std::string deep = dir.str();
  for (int i = 0; i < 8; ++i) deep += "/a-rather-long-directory-name-" + std::to_string(i);
  auto held = InstanceLock::claim(deep);
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE(*held);
  std::thread primary([&] { (void)(**held)->acceptRaiseRequest(); });
  EXPECT_TRUE(askToRaise(deep, 2s));
  primary.join();

  // Nobody answers: a clear error within the limit, not a hang.
  auto start = std::chrono::steady_clock::now();
  auto none = askToRaise(dir / "nobody", 300ms);
  EXPECT_FALSE(none);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace mavo::desktop
