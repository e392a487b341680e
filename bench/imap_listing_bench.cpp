// Lists messages from a 10,000-message INBOX on a local Dovecot, with the
// skill's whole job (TLS connect, login, EXAMINE, FETCH, logout): the newest
// 20, and a filtered scan that examines 500 messages and finds none. Python's
// imaplib runs the same commands against the same server, one round of each
// in turn. Prints the median of each over the rounds, with the load average.
//   build/bench/imap_listing_bench [rounds]
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "skills/imap/imap_skill.h"
#include "tests/support/imap_test_server.h"

namespace {

using quorvel::test::ImapTestServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kPython = R"py(import imaplib, sys, time
port, mode, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
items = "(ENVELOPE FLAGS INTERNALDATE RFC822.SIZE UID)"
times = []
for _ in range(rounds):
    start = time.perf_counter()
    c = imaplib.IMAP4_SSL("localhost", port)
    c.login(sys.argv[4], sys.argv[5])
    typ, data = c.select("INBOX", readonly=True)
    n = int(data[0])
    if mode == "page":
        c.fetch("%d:%d" % (n - 19, n), items)
    else:
        top = n
        while top > 0 and n - top < 500:
            first = max(1, top - 49)
            c.fetch("%d:%d" % (first, top), items)
            top = first - 1
    c.logout()
    times.append(time.perf_counter() - start)
times.sort()
print(times[len(times) // 2] * 1000)
)py";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double python(const ImapTestServer& server, const std::string& mode, int rounds) {
  std::string script = "/tmp/quorvel-imap-bench-" + std::to_string(::getpid()) + ".py";
  std::ofstream(script) << kPython;
  std::string cmd = fmt::format("python3 {} {} {} {} '{}' '{}'", script, server.tlsPort(), mode, rounds,
                                ImapTestServer::login(), ImapTestServer::password());
  FILE* out = ::popen(cmd.c_str(), "r");
  double ms = -1;
  if (out) {
    if (std::fscanf(out, "%lf", &ms) != 1) ms = -1;
    ::pclose(out);
  }
  std::remove(script.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  auto server = ImapTestServer::start();
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().text());
    return 1;
  }
  for (int i = 1; i <= 10000; ++i) {
    std::string raw = fmt::format(
        "From: Remetente {0} <r{0}@example.org>\r\nTo: ana@example.test\r\nSubject: Mensagem {0}\r\n"
        "Date: Thu, 05 Mar 2026 14:07:09 -0300\r\nMessage-ID: <m{0}@example.org>\r\n\r\ncorpo {0}\r\n",
        i);
    if (!(*server)->addMessage("", {raw})) return 1;
  }
  auto request = [&](std::string extra) {
    auto body = LenientObject::parse(fmt::format(
        R"({{"host":"localhost","user":"{}","password":"{}","port":993,"action":"list_messages"{}}})",
        ImapTestServer::login(), ImapTestServer::password(), extra));
    return *decodeIMAPRequest(*body)->normalize();
  };
  struct Case {
    std::string name, extra, mode;
  };
  const Case cases[] = {{"list_messages 20 newest", "", "page"},
                        {"filtered scan of 500", R"(,"subject":"nada")", "scan"}};
  // Port 993 (TLS from the first byte) played on the server's TLS port.
  const ImapConnectOptions options{.connectHost = "127.0.0.1", .ports = {{993, (*server)->tlsPort()}}};
  // The first open indexes the folder; leave that out of the figures.
  if (auto warm = runIMAPSkill(request(""), options); !warm) {
    fmt::print(stderr, "{}\n", warm.error().text());
    return 1;
  }
  double load[3] = {};
  ::getloadavg(load, 3);
  fmt::print("imap listing, 10,000 messages, {} rounds, load {:.2f} {:.2f} {:.2f}\n", rounds, load[0], load[1], load[2]);
  for (const auto& c : cases) {
    // Both sides once before the figures, then one round of each in turn:
    // the server warms up over the first connections and caches what a first
    // fetch reads, and whichever side went first would pay for it.
    auto r = request(c.extra);
    (void)runIMAPSkill(r, options);
    (void)python(**server, c.mode, 3);
    std::vector<double> times, theirTimes;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      auto run = runIMAPSkill(r, options);
      if (!run) {
        fmt::print(stderr, "{}\n", run.error().text());
        return 1;
      }
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      theirTimes.push_back(python(**server, c.mode, 1));
    }
    double ours = median(times);
    double theirs = median(theirTimes);
    fmt::print("  {:<26} quorvel {:7.1f} ms   imaplib {:7.1f} ms   ratio {:.2f}\n", c.name, ours, theirs,
               theirs > 0 ? ours / theirs : 0.0);
  }
  return 0;
}
