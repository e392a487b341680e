/*
 * Checks how firewall state becomes a verdict for one TCP port, 62510. The first two tests hand
 * text straight to the readers of the ufw status, the ufw settings file and the nft ruleset. The
 * last test goes through the whole probe with a fake launcher, a PATH and a settings file of its
 * own, and changes those inputs between calls of check on the same object. Some cases also check
 * the detail text, which is either a command that opens the port or the reason why nothing could
 * be read.
 */
#include "platform/host_firewall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using V = FirewallVerdict;

// Stops right after the dashed row, so a case only has to append its rule rows. The incoming
// default here is deny, so a row that does not match the port ends in Blocks.
constexpr std::string_view kUfwHead =
    "Status: active\nLogging: on (low)\nDefault: deny (incoming), allow (outgoing), disabled (routed)\nNew profiles: "
    "skip\n\nTo                         Action      From\n--                         ------      ----\n";

TEST(UfwStatus, FirstMatchingRuleThenTheIncomingDefault) {
  // Rows are tried from the top and the incoming default decides only when none matches. So
  // 62000:63000/tcp covers 62510 and allows it, while 22/tcp, a udp row or an ALLOW OUT row falls
  // through to deny. With DENY IN above ALLOW IN for the same port, the upper row wins. Text
  // without a status line gives Unknown rather than a guess.
  const std::pair<std::string, V> cases[] = {
      {"Status: inactive\n", V::Inactive},
      {std::string(kUfwHead) + "22/tcp                     ALLOW IN    Anywhere\n", V::Blocks},
      {std::string(kUfwHead) + "62510/tcp                  ALLOW IN    Anywhere\n", V::Allows},
      {std::string(kUfwHead) + "62510                      ALLOW IN    Anywhere\n", V::Allows},
      {std::string(kUfwHead) + "80,443,62510/tcp           ALLOW IN    Anywhere\n", V::Allows},
      {std::string(kUfwHead) + "62000:63000/tcp            ALLOW IN    Anywhere\n", V::Allows},
      {std::string(kUfwHead) + "62510/udp                  ALLOW IN    Anywhere\n", V::Blocks},
      {std::string(kUfwHead) + "62510/tcp                  ALLOW OUT   Anywhere\n", V::Blocks},
      {std::string(kUfwHead) + "Anywhere                   ALLOW IN    192.168.1.0/24\n", V::Allows},
      {std::string(kUfwHead) + "62510/tcp                  DENY IN     Anywhere\n62510/tcp   ALLOW IN    Anywhere\n",
       V::Blocks},
      {std::string(kUfwHead) + "62510/tcp (v6)             LIMIT IN    Anywhere (v6)\n", V::Allows},
      {"Status: active\nDefault: allow (incoming), allow (outgoing), disabled (routed)\n\nTo  Action  From\n--  ------  "
       "----\n62510/tcp  REJECT IN  Anywhere\n",
       V::Blocks},
      {"Status: active\nDefault: allow (incoming), allow (outgoing), disabled (routed)\n", V::Allows},
      {"ERROR: You need to be root to run this script\n", V::Unknown},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(readUfwStatus(out, 62510).verdict, want) << out;
  // No rows at all means the deny default blocks the port, and the detail then carries the command
  // that would open it.
  EXPECT_EQ(readUfwStatus(std::string(kUfwHead), 62510).detail, "sudo ufw allow 62510/tcp");

  // The settings file can only prove that ufw is off. ENABLED=yes says nothing about the rules, so
  // it stays Unknown, as does an empty file.
  EXPECT_EQ(readUfwConf("# comment\nENABLED=no\nLOGLEVEL=low\n").verdict, V::Inactive);
  EXPECT_EQ(readUfwConf("ENABLED=yes\n").verdict, V::Unknown);
  EXPECT_EQ(readUfwConf("").verdict, V::Unknown);
}

// The chain text must bring its own closing brace; only the table's is added here.
std::string table(std::string_view chain) { return "table inet filter {\n" + std::string(chain) + "}\n"; }

// Without a chain on the input hook nothing filters incoming connections, so an empty ruleset or a
// lone nat table counts as Inactive. When several input chains exist, one that blocks is enough
// for Blocks, even if an earlier one accepts.
TEST(NftRuleset, EveryInputChainMustLetTheConnectionThrough) {
  // Left open on purpose: each case appends further rules, or none, and then the closing brace.
  // None of the rules here accepts a new connection to 62510, so the drop policy decides unless a
  // case adds a matching accept.
  const std::string dropChain =
      "\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n"
      "\t\tct state established,related accept\n\t\tiif \"lo\" accept\n\t\ttcp dport 22 accept\n";
  const std::pair<std::string, V> cases[] = {
      {"", V::Inactive},
      {"table ip nat {\n\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
       "\t\tmasquerade\n\t}\n}\n",
       V::Inactive},
      {table(dropChain + "\t}\n"), V::Blocks},
      {table(dropChain + "\t\ttcp dport 62510 accept\n\t}\n"), V::Allows},
      {table(dropChain + "\t\ttcp dport { 80, 443, 62510 } accept\n\t}\n"), V::Allows},
      {table(dropChain + "\t\ttcp dport 62000-63000 counter packets 0 bytes 0 accept\n\t}\n"), V::Allows},
      {table(dropChain + "\t\tudp dport 62510 accept\n\t}\n"), V::Blocks},
      {table(dropChain + "\t\tip saddr 192.168.0.0/16 tcp dport 62510 accept\n\t}\n"), V::Allows},
      {table("\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n\t}\n"), V::Allows},
      {table("\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n"
             "\t\ttcp dport 62510 drop\n\t}\n"),
       V::Blocks},
      // A closing reject that matches everything acts as the policy.
      {table("\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n"
             "\t\tct state established,related accept\n\t\tcounter reject with icmpx type port-unreachable\n\t}\n"),
       V::Blocks},
      {table("\tset allowed {\n\t\ttype inet_service\n\t\telements = { 22, 80 }\n\t}\n"
             "\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n"),
       V::Allows},
      // Two tables: the second one's input chain blocks.
      {table("\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n") +
           "table ip extra {\n" + dropChain + "\t}\n}\n",
       V::Blocks},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(readNftRuleset(out, 62510).verdict, want) << out;
  // The family, table and chain in the command come from the blocking ruleset. It uses insert,
  // which puts the rule at the head of the chain, ahead of any rule that would drop the connection
  // first.
  EXPECT_EQ(readNftRuleset(table(dropChain + "\t}\n"), 62510).detail,
            "sudo nft insert rule inet filter input tcp dport 62510 accept");
}

// The tools are found where the system keeps them and run without a shell;
// one that cannot be read says so instead of failing.
TEST(LinuxHostFirewall, ProbesReadOnlyAndUnreadableMeansUnknown) {
  TempDir bin;
  // These files only have to be found and be executable; the fake launcher answers in their place,
  // so their exit code is not what the test sees.
  for (auto name : {"ufw", "nft"}) {
    ASSERT_TRUE(writeFile(bin.path() / name, "#!/bin/sh\nexit 1\n", 0755));
  }
  // With this folder as the whole PATH, the lookup finds these two files and the exact paths can
  // be compared below.
  ScopedEnv path{"PATH", bin.path().string()};
  const fs::path conf = bin.path() / "ufw.conf";
  ASSERT_TRUE(writeFile(conf, "ENABLED=no\n"));

  FakeProcessLauncher launcher;
  // Both tools start but exit with 1, as they do without root. For ufw the settings file can still
  // settle the verdict; nft has no such fallback here and stays Unknown.
  launcher.onRun([](const ProcessRun& run) -> Result<ProcessOutcome> {
    ProcessOutcome o;
    o.exitCode = 1;
    o.out = run.exe.filename() == "ufw" ? "ERROR: You need to be root to run this script\n"
                                        : "Error: Operation not permitted\n";
    return o;
  });
  LinuxHostFirewall firewall(launcher, conf);
  auto found = firewall.check(62510);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].firewall, "ufw");
  EXPECT_EQ(found[0].verdict, V::Inactive);  // from its settings file
  EXPECT_EQ(found[1].firewall, "nftables");
  EXPECT_EQ(found[1].verdict, V::Unknown);
  EXPECT_EQ(found[1].detail, "sem permissão para ler as regras");
  auto runs = launcher.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].exe, bin.path() / "ufw");
  // Both commands only list state, so a probe never changes the firewall.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"status", "verbose"}));
  EXPECT_EQ(runs[1].exe, bin.path() / "nft");
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"list", "ruleset"}));
  // A run without a deadline could leave the check waiting on a tool that hangs.
  for (const auto& r : runs) EXPECT_GT(r.deadline.count(), 0);

  // Readable answers are read.
  launcher.onRun([](const ProcessRun& run) -> Result<ProcessOutcome> {
    ProcessOutcome o;
    o.exitCode = 0;
    // The settings file still says ENABLED=no, yet the verdict becomes Blocks: a status that can
    // be read outranks the file. Empty nft output with exit code 0 means no rules, hence Inactive,
    // unlike the failed run above.
    o.out = run.exe.filename() == "ufw" ? std::string(kUfwHead) : std::string();
    return o;
  });
  found = firewall.check(62510);
  EXPECT_EQ(found[0].verdict, V::Blocks);
  EXPECT_EQ(found[1].verdict, V::Inactive);

  ASSERT_TRUE(writeFile(conf, "ENABLED=yes\n"));
  fs::remove(bin.path() / "nft");
  // This time the launch itself fails instead of the tool exiting with an error. With ENABLED=yes
  // in the file, the detail can say that ufw is active but not what its rules are.
  launcher.onRun([](const ProcessRun&) -> Result<ProcessOutcome> { return fail("exec: permission denied"); });
  found = firewall.check(62510);
  EXPECT_EQ(found[0].verdict, V::Unknown);
  EXPECT_EQ(found[0].detail, "ativa; sem permissão para ler as regras");
  // Not on PATH and, on this machine, not in the administrators' folders either.
  if (!fs::exists("/usr/sbin/nft") && !fs::exists("/sbin/nft")) {
    EXPECT_EQ(found[1].verdict, V::Unknown);
    EXPECT_EQ(found[1].detail, "não instalado");
  }
}

}  // namespace
}  // namespace quorvel
