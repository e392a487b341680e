#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/server/local_app_server.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// The listen queue of the loopback socket on the port, as the kernel reports it
// (ss shows a listening socket's queue length in its Send-Q column).
int listenQueueOf(int port) {
  const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  if (!got) return -1;
  std::istringstream fields(line);
  std::string state;
  int recvQ = -1, sendQ = -1;
  fields >> state >> recvQ >> sendQ;
  return state == "LISTEN" ? sendQ : -1;
}

// A page that opens its connections together must not overflow the queue:
// each dropped handshake costs a retransmission of 200 ms or more.
TEST(LocalServerListen, QueueHoldsABurstOfConnections) {
  TempDir tmp;
  const int port = test::freeLoopbackPort();
  LocalAppServer server;
  ASSERT_TRUE(server.Start(tmp.path(), port));
  EXPECT_GE(listenQueueOf(port), 128);
  server.Close();
}

}  // namespace
}  // namespace quorvel
