// The tests run side by side, each in a process of its own, and pick their
// ports from one range: a port two of them were given at once would let one
// test's program reach the other's.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_test_client.h"

namespace quorvel {
namespace {

constexpr int kPicks = 400;

TEST(FreeLoopbackPort, NoTwoTestProcessesAreGivenTheSamePort) {
  int ports[2], hold[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    ::close(hold[1]);
    for (int i = 0; i < kPicks; ++i) {
      const int port = test::freeLoopbackPort();
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(2);
    }
    ::close(ports[1]);
    // Its ports stay given until the parent has picked its own.
    char end;
    (void)!::read(hold[0], &end, 1);
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(hold[0]);
  std::set<int> theirs;
  for (int port; ::read(ports[0], &port, sizeof port) == sizeof port;) theirs.insert(port);
  ::close(ports[0]);
  std::vector<int> shared;
  for (int i = 0; i < kPicks; ++i)
    if (const int port = test::freeLoopbackPort(); theirs.contains(port)) shared.push_back(port);
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(theirs.size(), static_cast<size_t>(kPicks));
  // Drawn at random from about 12,000 ports, 400 each would share about 13.
  EXPECT_TRUE(shared.empty()) << shared.size() << " ports given to both, the first " << shared.front();
}

}  // namespace
}  // namespace quorvel
