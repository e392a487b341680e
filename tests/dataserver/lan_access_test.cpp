/*
 * Exercises how LAN access to a data server is prepared, with Windows and the Linux firewall
 * replaced by in-memory fakes. The first tests pin the pure parts: names, settings pages, profile
 * parsing and the exact PowerShell text. The fixture then scripts a Windows host whose profile
 * reads, rule states, user answers and elevation result steer ensureDataServerLANAccess, which
 * deals with a public network first and the firewall rules second. Assertions look at the returned
 * status and at the questions, scripts and pages recorded on the way. The last test marks
 * PowerShell as unavailable and feeds firewall findings instead.
 */
#include "dataserver/lan_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dataserver/powershell_script.h"
#include "tests/dataserver/fake_powershell.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(LANProfile, DisplayNamesSettingsPagesAndCategory) {
  // The name is trimmed and compared with the alias without regard to case: " rede 5 " becomes
  // "rede 5", which equals "REDE 5", so the alias is not repeated in parentheses. A blank name
  // falls back to the alias, and when both are blank the result is the bare word atual, without
  // quotes.
  const std::pair<DataServerLANProfile, std::string_view> names[] = {
      {{.Name = "Casa", .InterfaceAlias = "Wi-Fi"}, "\"Casa\" (Wi-Fi)"},
      {{.Name = " rede 5 ", .InterfaceAlias = "REDE 5"}, "\"rede 5\""},
      {{.Name = "", .InterfaceAlias = "Ethernet 3"}, "\"Ethernet 3\""},
      {{.Name = "  ", .InterfaceAlias = ""}, "atual"},
  };
  for (const auto& [p, want] : names) EXPECT_EQ(dataServerLANProfileDisplayName(p), want) << want;

  // Matching is by words inside the alias, so order matters: "WLAN 2" also contains "lan" and
  // would land on the Ethernet page if that word were tried first. An alias that matches nothing,
  // such as "Celular", gets the general status page.
  const std::pair<std::string_view, std::string_view> pages[] = {
      {"WLAN 2", "ms-settings:network-wifi"},  // the Wi-Fi words come before "lan"
      {"Wi-Fi", "ms-settings:network-wifi"},
      {"Ethernet 3", "ms-settings:network-ethernet"},
      {"Conexão LAN", "ms-settings:network-ethernet"},
      {"Celular", "ms-settings:network-status"},
  };
  for (auto [alias, want] : pages)
    EXPECT_EQ(dataServerLANSettingsURI({.InterfaceAlias = std::string(alias)}), want) << alias;

  // The category is trimmed and compared without regard to case, so " public " still counts as
  // public; private and domain networks need no change.
  EXPECT_TRUE(dataServerLANProfileRequiresPrivateNetwork({.NetworkCategory = " public "}));
  EXPECT_FALSE(dataServerLANProfileRequiresPrivateNetwork({.NetworkCategory = "Private"}));
  EXPECT_FALSE(dataServerLANProfileRequiresPrivateNetwork({.NetworkCategory = "DomainAuthenticated"}));
}

TEST(LANProfile, OnlyOneCompactObjectIsAProfile) {
  // The leading space and the trailing line break stand for the padding around real command
  // output; the parser has to accept them.
  auto p = parseDataServerLANProfile(
      " {\"Name\":\"Casa\",\"InterfaceAlias\":\"Wi-Fi\",\"NetworkCategory\":\"Public\",\"InterfaceIndex\":12}\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Casa");
  EXPECT_EQ(p->InterfaceAlias, "Wi-Fi");
  EXPECT_EQ(p->NetworkCategory, "Public");
  EXPECT_EQ(p->InterfaceIndex, 12);
  // Empty output, an array, plain error text and a cut-off object all give no profile, rather than
  // one with default fields.
  for (std::string_view bad : {"", "[{\"Name\":\"x\"}]", "Get-NetConnectionProfile: not found", "{\"Name\":"})
    EXPECT_FALSE(parseDataServerLANProfile(bad)) << bad;
  // Parsing and finding are separate: an object with index 0 parses, yet found() is false because
  // 0 is not a usable interface. Index 3 alone is enough, even with no name or alias.
  EXPECT_FALSE(parseDataServerLANProfile("{\"InterfaceIndex\":0}")->found());
  EXPECT_TRUE(parseDataServerLANProfile("{\"InterfaceIndex\":3}")->found());
}

TEST(LANScripts, FirewallAndPrivateScriptsByteForByte) {
  // The path goes in with spaces around it and must come out trimmed. The script removes the
  // current and legacy rules before it creates new ones, so running it again for the same port
  // does not pile up duplicates.
  EXPECT_EQ(dataServerFirewallScript(62510, " C:\\php\\php.exe "),
            "$ErrorActionPreference = 'Stop'\n"
            "$ruleName = 'QuorvelDataServerV2-62510'\n"
            "$displayName = 'Quorvel - Servidor de dados (62510)'\n"
            "$programRuleName = 'QuorvelDataServerProgramV2-62510'\n"
            "$programDisplayName = 'Quorvel - PHP do servidor de dados (62510)'\n"
            "$legacyRuleName = 'QuorvelDataServer-62510'\n"
            "$legacyProgramRuleName = 'QuorvelDataServerProgram-62510'\n"
            "$phpPath = 'C:\\php\\php.exe'\n"
            "foreach ($name in @($ruleName, $legacyRuleName, $programRuleName, $legacyProgramRuleName)) {\n"
            "  if (Get-NetFirewallRule -Name $name -ErrorAction SilentlyContinue) { Remove-NetFirewallRule -Name $name }\n"
            "}\n"
            "New-NetFirewallRule -Name $ruleName -DisplayName $displayName -Direction Inbound -Action Allow -Profile Any "
            "-Protocol TCP -LocalPort 62510 -RemoteAddress Any | Out-Null\n"
            "if ($phpPath -ne '') {\n"
            "  New-NetFirewallRule -Name $programRuleName -DisplayName $programDisplayName -Direction Inbound -Action "
            "Allow -Profile Any -Protocol TCP -LocalPort 62510 -RemoteAddress Any -Program $phpPath | Out-Null\n"
            "}\n");
  // A path that tries to close the text stays inside it.
  const std::string hostile = dataServerFirewallScript(1024, "C:\\a'b\u2019; calc; '");
  // PowerShell also accepts the curly quote U+2019 as a single-quote delimiter, so both kinds are
  // doubled. The three quotes at the end are the doubled last character of the path followed by
  // the closing delimiter.
  EXPECT_NE(hostile.find("$phpPath = 'C:\\a''b\u2019\u2019; calc; '''\n"), std::string::npos);
  EXPECT_EQ(dataServerNetworkPrivateScript(7),
            "$ErrorActionPreference = 'Stop'\nSet-NetConnectionProfile -InterfaceIndex 7 -NetworkCategory Private | "
            "Out-Null\n");
  // These two opening lines matter beyond this test: the fixture below recognises a profile query
  // by "$preferred = " and counts rule queries by "$rule = ". Changing either prefix means
  // changing the fixture too.
  EXPECT_TRUE(dataServerLANProfileQuery("192.168.0.10").starts_with("$preferred = '192.168.0.10'\n"));
  EXPECT_TRUE(dataServerFirewallRuleQuery("QuorvelDataServerV2-80").starts_with(
      "$rule = Get-NetFirewallRule -Name 'QuorvelDataServerV2-80' -ErrorAction SilentlyContinue |\n"));
}

// Windows as the preparation sees it: a connection profile (read again after
// a change), which rules are enabled, and the user's answers.
class WindowsLAN : public ::testing::Test {
 protected:
  void SetUp() override {
    // Profile queries are answered from a queue. Each read takes the front entry, but the last one
    // stays, so {Public, Private} reads as Public once and Private from then on. An empty queue
    // gives empty output, which means no profile.
    ps_.answerQuery = [this](const std::string& q) -> Result<std::string> {
      if (q.starts_with("$preferred = ")) {
        EXPECT_TRUE(q.starts_with("$preferred = '10.0.0.5'\n"));
        if (profiles_.empty()) return std::string();
        auto p = profiles_.front();
        if (profiles_.size() > 1) profiles_.erase(profiles_.begin());
        return p;
      }
      // The quotes are part of the search so that a rule name matches as a whole. An enabled rule
      // prints 1 and a line break; a disabled one prints nothing.
      for (const auto& [name, enabled] : rules_)
        if (q.find("-Name '" + name + "'") != std::string::npos) return std::string(enabled ? "1\r\n" : "");
      return fail("exit status 1");
    };
    ps_.answerScript = [this](const test::FakePowerShellHost::Script& s) -> Status {
      // A refused elevation returns before the rules are touched, as if the script had never run.
      if (!elevation_) return elevation_;
      // Only a script that creates firewall rules enables them; the one that makes the network
      // private leaves rules_ as it was. With rulesAfterScript_ false the script succeeds but the
      // rules stay disabled.
      if (s.text.find("New-NetFirewallRule") != std::string::npos && rulesAfterScript_)
        for (auto& [name, enabled] : rules_) enabled = true;
      return ok();
    };
    deps_.powershell = &ps_;
    deps_.ask = [this](const std::string& title, const std::string& text) {
      EXPECT_EQ(title, "Quorvel - Rede local");
      asked_.push_back(text);
      // With no answers queued the user says no, so a test that expects consent has to fill
      // answers_ first.
      bool yes = answers_.empty() ? false : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      return yes;
    };
    // Opening a page is recorded but fails every time. The expected messages never contain "sem
    // navegador", which shows that this failure does not replace the network error.
    deps_.openSchemeURL = [this](std::string_view uri) {
      opened_.emplace_back(uri);
      return Status(fail("sem navegador"));
    };
    deps_.preferredIPv4 = [] { return std::string("10.0.0.5"); };
  }
  Status prepare(std::string php = "C:\\php\\php.exe") { return ensureDataServerLANAccess(deps_, "loja", port_, php); }
  // Counts the firewall rule lookups, so a test can show that the flow stopped before reaching
  // them.
  int ruleQueries() const {
    int n = 0;
    for (const auto& q : ps_.queries) n += q.starts_with("$rule = ") ? 1 : 0;
    return n;
  }

  static std::string profile(std::string_view category, int index = 12) {
    return "{\"Name\":\"Casa\",\"InterfaceAlias\":\"Wi-Fi\",\"NetworkCategory\":\"" + std::string(category) +
           "\",\"InterfaceIndex\":" + std::to_string(index) + "}";
  }

  // tmp_ must stay declared before tmpdir_, whose initializer uses its path. Members are destroyed
  // in reverse order, so the directory outlives the environment override.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  test::FakePowerShellHost ps_;
  LANAccessDeps deps_;
  int port_ = 62510;
  std::vector<std::string> profiles_;
  std::map<std::string, bool> rules_{{"QuorvelDataServerV2-62510", false}, {"QuorvelDataServerProgramV2-62510", false}};
  bool rulesAfterScript_ = true;
  Status elevation_ = ok();
  std::vector<bool> answers_;
  std::vector<std::string> asked_, opened_;
};

// answers_ is empty, so the offer to make the network private is declined.
TEST_F(WindowsLAN, APublicNetworkRefusedLeavesTheFirewallAlone) {
  profiles_ = {profile("Public")};
  auto s = prepare();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "a rede atual \"Casa\" (Wi-Fi) está marcada como pública; mude-a para Privada nas Configurações do Windows "
            "para permitir acesso pela rede local");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0],
            "A rede atual \"Casa\" (Wi-Fi) está marcada como Rede pública. Nessa condição, outros computadores podem não "
            "conseguir acessar o servidor de dados mesmo com a firewall liberada.\r\n\r\nDeseja que o Quorvel tente "
            "alterar essa rede para Privada agora?");
  // Neither a rule lookup nor a script may follow the refusal: the firewall step is not reached
  // while the network stays public.
  EXPECT_EQ(ruleQueries(), 0);
  EXPECT_TRUE(ps_.scripts.empty());
}

TEST_F(WindowsLAN, ANetworkStillPublicAfterTheChangeOpensItsSettingsPage) {
  // The second read carries another name, so the "Casa 2" in the error proves that the profile was
  // read again after the script.
  profiles_ = {profile("Public"),
               "{\"Name\":\"Casa 2\",\"InterfaceAlias\":\"Wi-Fi\",\"NetworkCategory\":\"Public\",\"InterfaceIndex\":12}"};
  answers_ = {true};
  auto s = prepare();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "a rede atual \"Casa 2\" (Wi-Fi) continua marcada como pública; mude-a para Privada nas Configurações do "
            "Windows para permitir acesso pela rede local");
  ASSERT_EQ(ps_.scripts.size(), 1u);
  EXPECT_EQ(ps_.scripts[0].how, "elevated-wait");
  // The text can still be compared although the file is gone, because the fake host reads it at
  // the moment of the run.
  EXPECT_EQ(ps_.scripts[0].text, dataServerNetworkPrivateScript(12));
  EXPECT_EQ(ps_.scripts[0].path, dataServerTempScriptPath("quorvel-network-private-"));
  EXPECT_FALSE(fs::exists(ps_.scripts[0].path));
  EXPECT_EQ(opened_, std::vector<std::string>{"ms-settings:network-wifi"});
}

// The user agrees, but without an interface index no script can be built, so none runs. The cause
// is appended to the message after the last colon, and the settings page is opened for a manual
// change.
TEST_F(WindowsLAN, AFailedChangeToPrivateSaysWhyAndOpensTheSettings) {
  answers_ = {true};
  // No interface index: nothing to change.
  profiles_ = {"{\"Name\":\"Escritório\",\"InterfaceAlias\":\"Ethernet 3\",\"NetworkCategory\":\"Public\"}"};
  auto s = prepare();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "não foi possível alterar a rede atual \"Escritório\" (Ethernet 3) para Privada automaticamente; as "
            "Configurações de rede foram abertas para você concluir manualmente: não foi possível identificar a conexão "
            "de rede ativa");
  EXPECT_TRUE(ps_.scripts.empty());
  EXPECT_EQ(opened_, std::vector<std::string>{"ms-settings:network-ethernet"});
}

TEST_F(WindowsLAN, FirewallOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> profiles;
    // State of the two rules before the call; a script may enable both later.
    bool portRule, programRule;
    std::string php;
    std::vector<bool> answers;
    Status elevation;
    bool rulesAfterScript;
    std::string want;  // empty: no error
    // Totals for the whole call, so a question or script about the network counts here as well as
    // one about the firewall.
    std::size_t questions, scripts;
  };
  const std::string cancelled = "não foi possível iniciar a autorização de administrador: a operação foi cancelada pelo usuário";
  // A blank PHP path asks for the port rule alone, while a real path needs both rules. The
  // elevation error comes back word for word, and a script that succeeds without enabling the
  // rules is still an error because they are looked up again. In the last case the one question
  // and one script belong to the network change, since both rules already exist.
  const Case cases[] = {
      {"regras presentes", {profile("Private")}, true, true, "C:\\php\\php.exe", {}, ok(), true, "", 0, 0},
      {"sem PHP basta a da porta", {}, true, false, "  ", {}, ok(), true, "", 0, 0},
      {"falta a do programa", {}, true, false, "C:\\php\\php.exe", {false}, ok(), true,
       "o Windows precisa autorizar a porta 62510 para acesso pela rede local", 1, 0},
      {"autorizadas", {profile("DomainAuthenticated")}, false, false, "C:\\php\\php.exe", {true}, ok(), true, "", 1, 1},
      {"elevação recusada", {}, false, false, "C:\\php\\php.exe", {true}, fail(cancelled), true, cancelled, 1, 1},
      {"não confirmadas", {}, false, false, "C:\\php\\php.exe", {true}, ok(), false,
       "o Windows não confirmou a liberação da porta 62510 na firewall", 1, 1},
      // After a change to Private the firewall is looked at as usual.
      {"pública alterada", {profile("Public"), profile("Private")}, true, true, "C:\\php\\php.exe", {true}, ok(), true,
       "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads consume profiles_ and questions consume answers_, so every case sets them again, along
    // with clearing what the previous case recorded.
    profiles_ = c.profiles;
    rules_ = {{"QuorvelDataServerV2-62510", c.portRule}, {"QuorvelDataServerProgramV2-62510", c.programRule}};
    answers_ = c.answers;
    elevation_ = c.elevation;
    rulesAfterScript_ = c.rulesAfterScript;
    asked_.clear();
    ps_.scripts.clear();
    auto s = prepare(c.php);
    // Success is mapped to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(s ? std::string() : s.error().text(), c.want);
    EXPECT_EQ(asked_.size(), c.questions);
    EXPECT_EQ(ps_.scripts.size(), c.scripts);
    for (const auto& script : ps_.scripts) EXPECT_FALSE(fs::exists(script.path)) << "the script is removed";
  }
  // The firewall question in full, and what the elevated script holds.
  rules_ = {{"QuorvelDataServerV2-62510", false}, {"QuorvelDataServerProgramV2-62510", false}};
  // profiles_ still holds the single Private entry left by the last case, so no network question
  // comes first and asked_.at(0) is the firewall one.
  answers_ = {true};
  asked_.clear();
  ps_.scripts.clear();
  elevation_ = ok();
  rulesAfterScript_ = true;
  ASSERT_TRUE(prepare());
  EXPECT_EQ(asked_.at(0),
            "Para permitir que outros computadores da rede local acessem o servidor de dados na porta 62510, o Windows "
            "precisa criar regras de entrada na firewall para a porta e para o PHP usado pelo app.\r\n\r\nDeseja "
            "autorizar agora?");
  ASSERT_EQ(ps_.scripts.size(), 1u);
  EXPECT_EQ(ps_.scripts[0].path, dataServerTempScriptPath("quorvel-data-server-firewall-"));
  EXPECT_EQ(ps_.scripts[0].text, dataServerFirewallScript(62510, "C:\\php\\php.exe"));
}

TEST_F(WindowsLAN, ABadPortAndNoWindowsAnswers) {
  port_ = 0;
  EXPECT_EQ(prepare().error().text(), "porta do servidor de dados inválida");
  // PowerShell that cannot run reads as no profile and missing rules: the user is asked.
  port_ = 62510;
  // Every query now fails. Without a profile there is no network question, the rules count as
  // missing, and the empty answers_ declines the firewall question.
  ps_.answerQuery = [](const std::string&) { return Result<std::string>(fail("powershell.exe: not found")); };
  EXPECT_EQ(prepare().error().text(), "o Windows precisa autorizar a porta 62510 para acesso pela rede local");
  // asked_ is not cleared between the two calls, so a total of one also shows that port 0 was
  // rejected before anything was asked.
  EXPECT_EQ(asked_.size(), 1u);
}

// Returns the same findings for any port and records each port it was asked about.
class FixedFirewall : public HostFirewall {
 public:
  std::vector<FirewallFinding> findings;
  std::vector<int> ports;
  std::vector<FirewallFinding> check(int port) override {
    ports.push_back(port);
    return findings;
  }
};

TEST(LinuxLAN, ReportsWhatItCheckedAndHowToOpenThePort) {
  using V = FirewallVerdict;
  struct Case {
    std::vector<FirewallFinding> findings;
    std::string want;
  };
  // The third field of a finding depends on the verdict: for Blocks it is the command that opens
  // the port, for Unknown the reason the check failed. Inactive and Allows both lead to success.
  // When every finding is Unknown the reasons are joined in parentheses, followed by general
  // advice.
  const Case cases[] = {
      {{{"ufw", V::Inactive, ""}, {"nftables", V::Inactive, ""}}, ""},
      {{{"ufw", V::Allows, ""}, {"nftables", V::Allows, ""}}, ""},
      {{{"ufw", V::Blocks, "sudo ufw allow 62510/tcp"}, {"nftables", V::Allows, ""}},
       "a firewall ufw deste computador está ativa e bloqueia a porta 62510: o servidor de dados escuta em "
       "0.0.0.0:62510, mas outros computadores da rede local não o alcançam; para liberar a porta, execute: sudo ufw "
       "allow 62510/tcp"},
      // A blocking firewall wins over one that could not be read.
      {{{"ufw", V::Unknown, "não instalado"},
        {"nftables", V::Blocks, "sudo nft insert rule inet filter input tcp dport 62510 accept"}},
       "a firewall nftables deste computador está ativa e bloqueia a porta 62510: o servidor de dados escuta em "
       "0.0.0.0:62510, mas outros computadores da rede local não o alcançam; para liberar a porta, execute: sudo nft "
       "insert rule inet filter input tcp dport 62510 accept"},
      {{{"ufw", V::Unknown, "não instalado"}, {"nftables", V::Unknown, "sem permissão para ler as regras"}},
       "não foi possível verificar se a firewall deste computador bloqueia a porta 62510 (ufw: não instalado; "
       "nftables: sem permissão para ler as regras); o servidor de dados escuta em 0.0.0.0:62510; se outros "
       "computadores da rede local não o alcançarem, libere a porta TCP 62510 na firewall (com ufw: sudo ufw allow "
       "62510/tcp)"},
  };
  for (const auto& c : cases) {
    test::FakePowerShellHost ps;
    // An unavailable PowerShell is what sends the call to the host firewall check instead of the
    // Windows steps.
    ps.isAvailable = false;
    FixedFirewall firewall;
    firewall.findings = c.findings;
    bool asked = false;
    LANAccessDeps deps{.powershell = &ps, .firewall = &firewall, .ask = [&](const std::string&, const std::string&) {
                         // Answers yes, so a question asked by mistake would be noticed through
                         // the flag and could also lead on to a recorded script.
                         asked = true;
                         return true;
                       }};
    auto s = ensureDataServerLANAccess(deps, "loja", 62510, "/usr/bin/php");
    EXPECT_EQ(s ? std::string() : s.error().text(), c.want);
    // The firewall is checked exactly once per call, with the port that was passed in.
    EXPECT_EQ(firewall.ports, std::vector<int>{62510});
    // Linux changes nothing and asks nothing.
    EXPECT_FALSE(asked);
    EXPECT_TRUE(ps.queries.empty());
    EXPECT_TRUE(ps.scripts.empty());
  }
}

}  // namespace
}  // namespace quorvel
