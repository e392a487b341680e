// Where a menu's page artifact is shown, and what the notice says when it is
// opened instead.
#include "browser/artifact_showing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quorvel {
namespace {

// Logs each call to show, open or reveal as one readable line in call order, so a case compares
// the whole sequence and also catches an extra call or a wrong order. The flags script how each
// step answers; notices are kept apart because their wording is checked on its own.
class RecordingShowcase : public ArtifactShowcase {
 public:
  bool bootstrap = false, frontEndTakes = true, pageAnswers = true, opens = true;
  std::vector<std::string> calls, notices;

  bool showsBootstrapPage() override { return bootstrap; }
  bool sendToFrontEnd(const InternalBrowserArtifactResult& a) override {
    calls.push_back("front-end " + a.kind);
    return frontEndTakes;
  }
  // The content argument is left unnamed and unlogged, so the table pins the title and the path
  // but not the text shown.
  Status showInPage(std::string_view title, std::string_view, std::string_view path) override {
    calls.push_back("in-page " + std::string(title) + " " + std::string(path));
    if (!pageAnswers) return fail("resposta vazia ao exibir conteúdo");
    return ok();
  }
  Status openFile(const std::filesystem::path& file, bool asText) override {
    calls.push_back(std::string(asText ? "open-as-text " : "open ") + file.string());
    if (!opens) return fail("xdg-open: exit status 3");
    return ok();
  }
  // Fails every time, so the cases that get this far also prove that a failed reveal still ends in
  // the "salvo em" notice.
  Status revealFile(const std::filesystem::path& file) override {
    calls.push_back("reveal " + file.string());
    return fail("sem gerenciador de arquivos");
  }
  void feedback(std::string_view text) override { notices.emplace_back(text); }
};

// The fixed savedPath is where every "/d/f" in the expected calls and notices comes from. Only the
// length of the content matters, counted in bytes.
InternalBrowserArtifactResult artifact(std::string kind, std::string label, size_t bytes) {
  return {.kind = kind, .label = label, .content = std::string(bytes, 'a'), .savedPath = "/d/f", .url = "", .title = ""};
}

TEST(ShowPageArtifact, ShownWhereThePageIsElseOpenedAndReported) {
  struct Case {
    const char* what;
    bool bootstrap, frontEndTakes, pageAnswers, opens;
    InternalBrowserArtifactResult artifact;
    std::vector<std::string> calls, notices;
  };
  // The limit for showing is 262144 bytes inclusive; 300000 skips both the front end and the page
  // and goes straight to the file. A notice appears only when nothing could be shown: "aberto"
  // needs openFile to succeed, and "copiado" appears for the short texts but not for the long
  // ones.
  const Case cases[] = {
      {"front end's page", true, true, true, true, artifact("text", "Texto da página", 10), {"front-end text"}, {}},
      {"outside page", false, true, true, true, artifact("source", "Código-fonte", 10),
       {"in-page Código-fonte /d/f"}, {}},
      {"front end refuses (remote-app)", true, false, true, true, artifact("text", "Texto da página", 10),
       {"front-end text", "open /d/f"}, {"Texto da página aberto, copiado e salvo em /d/f"}},
      {"page does not answer", false, true, false, true, artifact("text", "Texto da página", 10),
       {"in-page Texto da página /d/f", "open /d/f"}, {"Texto da página aberto, copiado e salvo em /d/f"}},
      {"too long for a dialog", false, true, true, true, artifact("text", "Texto da página", 300000),
       {"open /d/f"}, {"Texto da página aberto e salvo em /d/f"}},
      {"at the limit", false, true, true, true, artifact("text", "Texto da página", 262144),
       {"in-page Texto da página /d/f"}, {}},
      {"cannot be opened", true, true, true, false, artifact("source", "Código-fonte", 300000),
       {"open /d/f", "reveal /d/f"}, {"Código-fonte salvo em /d/f"}},
      {"short, cannot be opened", false, true, false, false, artifact("source", "Código-fonte", 5),
       {"in-page Código-fonte /d/f", "open /d/f", "reveal /d/f"}, {"Código-fonte copiado e salvo em /d/f"}},
      // A rendered document opened from a file would run its scripts: it is opened as text.
      {"long rendered document", false, true, true, true, artifact("html", "Código-fonte compilado", 300000),
       {"open-as-text /d/f"}, {"Código-fonte compilado aberto e salvo em /d/f"}},
  };
  // A new recorder for each case keeps calls and notices from running over into the next.
  for (const auto& c : cases) {
    RecordingShowcase show;
    show.bootstrap = c.bootstrap, show.frontEndTakes = c.frontEndTakes, show.pageAnswers = c.pageAnswers,
    show.opens = c.opens;
    showPageArtifact(c.artifact, show);
    EXPECT_EQ(show.calls, c.calls) << c.what;
    EXPECT_EQ(show.notices, c.notices) << c.what;
  }
}

TEST(ArtifactEventPayload, TrimmedFieldsInOrderOnlyInTheBrowsersOwnMode) {
  auto payload = artifactEventPayload(" text ", " Texto da página ", "\n <img src=x onerror=alert(1)> \n", " /d/f ", true);
  ASSERT_TRUE(payload);
  // Parsing has to give back the original "<img", while the raw payload below may hold no '<' at
  // all, so the character must travel as a JSON escape.
  EXPECT_EQ(parseOrderedJson(*payload)->dump(),
            R"({"kind":"text","title":"Texto da página","content":"<img src=x onerror=alert(1)>","saved_path":"/d/f"})");
  EXPECT_EQ(payload->find('<'), std::string::npos) << "the text is safe to put in a page as it is";
  EXPECT_FALSE(artifactEventPayload("text", "T", "conteúdo", "/d/f", false));
  // Content that is blank once trimmed gives no payload, even in the right mode.
  EXPECT_FALSE(artifactEventPayload("text", "T", " \n\t", "/d/f", true));
}

}  // namespace
}  // namespace quorvel
