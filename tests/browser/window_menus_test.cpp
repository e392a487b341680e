// The browser window's menus: entries and ids, the window command's low word,
// and what each action asks of the host and reports.
#include "browser/window_menus.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Running the entries from left to right and top to bottom ties each label to its action word: a
// swapped pair of actions would show in chosen even with the labels right.
TEST(BrowserMenus, TwoMenusWithTheirEntriesInOrder) {
  std::vector<std::string> chosen;
  AppMenu bar = browserAppMenu([&](std::string_view action) { chosen.emplace_back(action); });
  ASSERT_EQ(bar.size(), 2u);
  EXPECT_EQ(bar[0].label, "Arquivo");
  EXPECT_EQ(bar[1].label, "Sistema");
  const std::vector<std::vector<std::string>> labels = {
      {"Voltar", "Avançar", "Recarregar"},
      {"Ver código-fonte", "Ver código-fonte compilado", "Ver texto da página", "Dados para calibração"}};
  for (size_t m = 0; m < 2; ++m) {
    ASSERT_EQ(bar[m].items.size(), labels[m].size());
    for (size_t i = 0; i < labels[m].size(); ++i) {
      const MenuItem& item = bar[m].items[i];
      EXPECT_EQ(item.label, labels[m][i]);
      EXPECT_FALSE(item.separator);
      EXPECT_TRUE(item.items.empty());
      // Asserted rather than expected, since calling an empty std::function on the next line would
      // throw.
      ASSERT_TRUE(item.action);
      item.action();
    }
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"back", "forward", "reload", "export-source", "export-html",
                                              "export-text", "calibration"}));
}

TEST(BrowserMenus, OnlyTheLowWordOfACommandCounts) {
  // Worked through: 0x000100CB & 0xFFFF is 0x00CB, or 203, so it means export-html; 0xFFFF0065
  // leaves 0x65, or 101, so back. 0x00010068 leaves 104, one past the first menu's ids, and 200
  // lies one below the second menu's.
  const std::pair<std::uint64_t, std::optional<std::string_view>> cases[] = {
      {101, "back"},
      {102, "forward"},
      {103, "reload"},
      {201, "calibration"},
      {202, "export-source"},
      {203, "export-html"},
      {204, "export-text"},
      {0x000100CB, "export-html"},   // 203 with a notification code
      {0xFFFF0065, "back"},
      {104, std::nullopt},           // passes through to the previous handler
      {0x00010068, std::nullopt},
      {0x00CB0000, std::nullopt},    // 203 in the high word only
      {0, std::nullopt},
      {200, std::nullopt},
  };
  for (auto [param, want] : cases) EXPECT_EQ(dispatchMenuCommand(param), want) << std::hex << param;
}

// Writes down what it was asked as "name limit/limit" in milliseconds, so one string comparison
// checks both the method chosen and the two durations passed to it.
class FakeMenuHost : public BrowserMenuHost {
 public:
  Status goBack(std::chrono::milliseconds t, std::chrono::milliseconds s) override { return record("back", t, s); }
  Status goForward(std::chrono::milliseconds t, std::chrono::milliseconds s) override { return record("forward", t, s); }
  Status reload(std::chrono::milliseconds t, std::chrono::milliseconds s) override { return record("reload", t, s); }
  Status exportCalibration(std::chrono::milliseconds t, std::chrono::milliseconds s) override {
    return record("calibration", t, s);
  }
  // Takes no durations, so zeros fill the two places and the text keeps the shape of the others:
  // kind "html" becomes "artifact:html 0/0".
  Status exportPageArtifact(std::string_view kind) override { return record("artifact:" + std::string(kind), 0ms, 0ms); }

  std::vector<std::string> calls;
  // Once set, each later call on this host fails with it.
  std::optional<Error> failure;

 private:
  // The call is noted before the failure is looked at, so a refused call still appears in calls.
  Status record(std::string what, std::chrono::milliseconds t, std::chrono::milliseconds s) {
    calls.push_back(what + " " + std::to_string(t.count()) + "/" + std::to_string(s.count()));
    if (failure) return fail(*failure);
    return ok();
  }
};

struct Reports {
  std::vector<std::string> notices, feedback;
  // Both sinks hold this, so the Reports object must stay in place and outlive them.
  BrowserMenuReports sinks() {
    return {.notice = [this](std::string_view t) { notices.emplace_back(t); },
            .feedback = [this](std::string_view t) { feedback.emplace_back(t); }};
  }
};

TEST(BrowserMenuActions, EachActionCallsTheHostWithItsLimitsAndProgress) {
  struct Case {
    std::string_view action;
    std::string call;
    std::vector<std::string> progress;
  };
  // The three navigation actions report no progress; the slower exports announce themselves first.
  // Calibration is the one export here that also passes a limit, 20 seconds, with 0 as the second
  // value.
  const Case cases[] = {
      {"back", "back 20000/1200", {}},
      {"forward", "forward 20000/1200", {}},
      {"reload", "reload 20000/1200", {}},
      {"calibration", "calibration 20000/0", {"Gerando dados para calibração..."}},
      {"export-source", "artifact:source 0/0", {"Obtendo código-fonte da página..."}},
      {"export-html", "artifact:html 0/0", {"Obtendo código-fonte compilado da página..."}},
      {"export-text", "artifact:text 0/0", {"Obtendo texto da página..."}},
  };
  for (const auto& c : cases) {
    // A new host and new reports for each case, so the comparisons below also prove that exactly
    // one call was made.
    FakeMenuHost host;
    Reports reports;
    runBrowserMenuAction(c.action, &host, reports.sinks());
    EXPECT_EQ(host.calls, std::vector<std::string>{c.call}) << c.action;
    EXPECT_EQ(reports.feedback, c.progress) << c.action;
    EXPECT_TRUE(reports.notices.empty()) << c.action;

    // The second run uses the same host, now failing, with separate reports so that earlier
    // progress text cannot satisfy the check.
    host.failure = Error("texto da página vazio");
    Reports failed;
    runBrowserMenuAction(c.action, &host, failed.sinks());
    ASSERT_FALSE(failed.feedback.empty()) << c.action;
    // Only the last message is compared: an export has its progress line before it, while back,
    // forward and reload have the failure alone.
    EXPECT_EQ(failed.feedback.back(), "Falha: texto da página vazio") << c.action;
  }
}

TEST(BrowserMenuActions, BeforeTheHostExistsOnlyTheNoticeSaysSo) {
  Reports reports;
  // A null host is a valid argument: the action ends in a notice and never reaches the feedback
  // line.
  runBrowserMenuAction("reload", nullptr, reports.sinks());
  EXPECT_EQ(reports.notices, std::vector<std::string>{"Navegador Interno ainda não está pronto."});
  EXPECT_TRUE(reports.feedback.empty());
}

TEST(BrowserMenuActions, AnUnknownWordDoesNothing) {
  FakeMenuHost host;
  Reports reports;
  // Words must match exactly: "Reload" differs from a known action only in its capital, and
  // "export-artifact" only shares a prefix with the exports. The host is present, so silence here
  // comes from the word.
  for (std::string_view word : {"", "Reload", "export-artifact", "close"}) runBrowserMenuAction(word, &host, reports.sinks());
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(reports.feedback.empty());
  EXPECT_TRUE(reports.notices.empty());
}

}  // namespace
}  // namespace quorvel
