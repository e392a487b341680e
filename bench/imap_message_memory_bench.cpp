// How much memory saving the attachment of a large message costs: a message
// of about 55 MiB holding a 40 MiB attachment on a local Dovecot, saved by the
// skill's whole job (TLS connect, login, EXAMINE, UID FETCH BODY.PEEK[],
// parse, write, logout) in a fresh process per round; Python's imaplib
// fetches the same message in the same run. Prints the peak resident size
// above the size before the job (VmHWM after a reset, less VmRSS), the
// median over the rounds, beside the message's size, with the load average.
//   build/bench/imap_message_memory_bench [rounds]
#include <fmt/core.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "skills/imap/imap_skill.h"
#include "tests/support/imap_test_server.h"
#include "process_status.h"

namespace {

namespace fs = std::filesystem;
using quorvel::test::ImapTestServer;
using Clock = std::chrono::steady_clock;

constexpr size_t kAttachmentBytes = size_t{40} << 20;

constexpr const char* kPython = R"py(import imaplib, sys, time
def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
c = imaplib.IMAP4_SSL("localhost", int(sys.argv[1]))
c.login(sys.argv[2], sys.argv[3])
c.select("INBOX", readonly=True)
c.uid("fetch", "2", "(BODY.PEEK[])")
base = kib("VmRSS")
open("/proc/self/clear_refs", "w").write("5")
start = time.perf_counter()
typ, data = c.uid("fetch", "1", "(BODY.PEEK[])")
ms = (time.perf_counter() - start) * 1000
peak = kib("VmHWM")
size = sum(len(p[1]) for p in data if isinstance(p, tuple))
c.logout()
print(peak - base, ms, size)
)py";

struct Figure {
  double growthKiB = -1;
  double ms = -1;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

quorvel::NormalizedImapRequest request(const std::string& action, const std::string& extra) {
  using namespace quorvel;
  auto body = LenientObject::parse(
      fmt::format(R"({{"host":"localhost","user":"{}","password":"{}","port":993,"action":"{}"{}}})",
                  ImapTestServer::login(), ImapTestServer::password(), action, extra));
  return *decodeIMAPRequest(*body)->normalize();
}

// One job in a process of its own, so that no round inherits another's heap.
Figure ours(const ImapTestServer& server, const fs::path& target) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const quorvel::ImapConnectOptions options{.connectHost = "127.0.0.1", .ports = {{993, server.tlsPort()}}};
    // TLS, GMime and the MIME table are set up once in a process: not part of the figure.
    (void)quorvel::runIMAPSkill(request("get_message", R"(,"uid":2)"), options);
    ::malloc_trim(0);
    long base = quorvel::bench::statusKiB("VmRSS");
    quorvel::bench::resetPeakMemory();
    auto start = Clock::now();
    auto run = quorvel::runIMAPSkill(request("save_attachments", fmt::format(R"(,"uid":1,"target_dir":"{}")",
                                                                           target.string())),
                                     options);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    long peak = quorvel::bench::statusKiB("VmHWM");
    bool saved = run && run->result["saved_files"].size() == 1 &&
                 run->result["saved_files"][0]["size_bytes"] == kAttachmentBytes;
    if (!saved) fmt::print(stderr, "save failed: {}\n", run ? quorvel::dumpJson(run->result) : run.error().text());
    std::string line = saved ? fmt::format("{} {}\n", peak - base, ms) : "-1 -1\n";
    (void)!::write(pipeFds[1], line.data(), line.size());
    ::_exit(saved ? 0 : 1);
  }
  ::close(pipeFds[1]);
  Figure f;
  FILE* in = ::fdopen(pipeFds[0], "r");
  if (in) {
    if (std::fscanf(in, "%lf %lf", &f.growthKiB, &f.ms) != 2) f = {};
    std::fclose(in);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

Figure imaplib(const ImapTestServer& server, const fs::path& scratch) {
  fs::path script = scratch / "fetch.py";
  std::ofstream(script) << kPython;
  std::string cmd = fmt::format("python3 {} {} '{}' '{}'", script.string(), server.tlsPort(), ImapTestServer::login(),
                                ImapTestServer::password());
  Figure f;
  double size = 0;
  if (FILE* out = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(out, "%lf %lf %lf", &f.growthKiB, &f.ms, &size) != 3) f = {};
    ::pclose(out);
  }
  return f;
}

// Removes the run's folder however main ends.
struct Scratch {
  fs::path dir;
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

int run(int rounds, const fs::path& scratch) {
  const fs::path home = scratch / "home";
  auto server = ImapTestServer::start();
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().text());
    return 1;
  }
  size_t messageBytes = 0;
  {
    std::string content(kAttachmentBytes, '\0');
    uint32_t x = 2463534242u;
    for (char& c : content) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::string encoded = quorvel::base64Encode(content);
    content = std::string();
    std::string raw =
        "From: a@example.org\r\nTo: ana@example.test\r\nSubject: grande\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nsegue\r\n"
        "--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=dados.bin\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    raw.reserve(raw.size() + encoded.size() + encoded.size() / 38 + 16);
    for (size_t i = 0; i < encoded.size(); i += 76) raw.append(encoded, i, 76).append("\r\n");
    raw += "--m--\r\n";
    messageBytes = raw.size();
    if (!(*server)->addMessage("", {raw})) return 1;
    if (!(*server)->addMessage("", {"Subject: pequena\r\n\r\nx\r\n"})) return 1;
  }
  ::malloc_trim(0);

  fmt::print("imap message memory, {:.1f} MiB message with a {:.0f} MiB attachment, {} rounds, load {}\n",
             messageBytes / 1048576.0, kAttachmentBytes / 1048576.0, rounds, quorvel::bench::loadAverage());
  // The server caches what a first fetch reads: one of each before the figures.
  (void)ours(**server, home / "warm");
  (void)imaplib(**server, scratch);
  std::vector<double> oursGrowth, oursMs, theirGrowth, theirMs;
  for (int i = 0; i < rounds; ++i) {
    Figure a = ours(**server, home / fmt::format("round-{}", i));
    Figure b = imaplib(**server, scratch);
    if (a.growthKiB < 0 || b.growthKiB < 0) {
      fmt::print(stderr, "round {}: {} gave no figure\n", i + 1, a.growthKiB < 0 ? "the skill" : "imaplib");
      return 1;
    }
    oursGrowth.push_back(a.growthKiB);
    oursMs.push_back(a.ms);
    theirGrowth.push_back(b.growthKiB);
    theirMs.push_back(b.ms);
    std::error_code ec;
    fs::remove_all(home / fmt::format("round-{}", i), ec);
  }
  auto report = [&](const char* name, double kib, double ms, const char* what) {
    fmt::print("  {:<8} RSS growth {:7.1f} MiB = {:.2f} x the message   {:7.1f} ms  ({})\n", name, kib / 1024.0,
               kib * 1024.0 / static_cast<double>(messageBytes), ms, what);
  };
  report("quorvel", median(oursGrowth), median(oursMs), "save_attachments job");
  report("imaplib", median(theirGrowth), median(theirMs), "UID FETCH BODY.PEEK[] alone");
  server->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The skill's scratch files go below the data root: a folder of this run's own.
  std::string templ = (fs::temp_directory_path() / "quorvel-imap-memory-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  Scratch scratch{templ};
  ::setenv("APPDATA", (scratch.dir / "appdata").c_str(), 1);
  // The skill saves only inside the home or downloads folder: the run's own home holds the targets.
  ::setenv("HOME", (scratch.dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch.dir / "home" / ".config").c_str(), 1);
  fs::create_directories(scratch.dir / "home");
  return run(rounds, scratch.dir);
}
