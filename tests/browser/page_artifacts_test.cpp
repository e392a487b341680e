// Page artifacts and calibration files: the kinds, their blank-content
// refusals, the dated folder and what lands on disk.
#include "browser/page_artifacts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/identifier.h"
#include "platform/desktop_opener.h"
#include "tests/support/stamp_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The three contents all differ, so saving the wrong one shows up. The spaces and newline around
// the source are there to prove that saving does not trim it.
InternalBrowserCaptureResult page() {
  return {.url = "https://a.test/",
          .title = "A",
          .source = "  <p>fonte</p>\n",
          .sourceError = "",
          .renderedHtml = "<html><p>fonte</p></html>",
          .text = "fonte\n"};
}

TEST(PageArtifacts, KindsWithTheirLabelsFilesAndContent) {
  struct Case {
    std::string_view kind, label, file, content;
  };
  // The padded " html " row shows that the kind is trimmed before it is matched, and the saved
  // kind is compared in its trimmed form.
  const Case cases[] = {
      {"source", "Código-fonte", "page_source.txt", "  <p>fonte</p>\n"},
      {" html ", "Código-fonte compilado", "page_rendered.html", "<html><p>fonte</p></html>"},
      {"text", "Texto da página", "page_text.txt", "fonte\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The test never creates "dia", so the first save has to make the folder and the later ones
    // have to accept that it exists.
    auto saved = savePageArtifact(dir.path() / "dia", c.kind, page());
    ASSERT_TRUE(saved) << c.kind << ": " << saved.error().text();
    EXPECT_EQ(saved->kind, trimSpace(c.kind));
    EXPECT_EQ(saved->label, c.label);
    EXPECT_EQ(saved->content, c.content);
    EXPECT_EQ(saved->savedPath, (dir.path() / "dia" / c.file).string());
    EXPECT_EQ(saved->url, "https://a.test/");
    EXPECT_EQ(saved->title, "A");
    EXPECT_EQ(readFile(saved->savedPath).value_or(""), c.content) << "kept unchanged";
  }
}

TEST(PageArtifacts, BlankContentAndUnknownKindsAreRefused) {
  auto empty = page();
  empty.source = " \n";
  empty.renderedHtml = "";
  empty.text = "\t";
  // Same blank source, but with a fetch error recorded: that error's text must be reported in
  // place of the general message for an empty source.
  auto failedFetch = empty;
  failedFetch.sourceError = "falha ao obter o código-fonte: 404";
  struct Case {
    InternalBrowserCaptureResult capture;
    std::string_view kind, text;
  };
  // The last two rows pass a full page, so only the kind can cause the refusal. "HTML" is refused
  // although " html " is accepted above: spaces are forgiven, letter case is not.
  const Case cases[] = {
      {empty, "source", "código-fonte vazio"},
      {failedFetch, "source", "falha ao obter o código-fonte: 404"},
      {empty, "html", "código-fonte compilado vazio"},
      {empty, "text", "texto da página vazio"},
      {page(), "calibration", "artefato inválido"},
      {page(), "HTML", "artefato inválido"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto saved = savePageArtifact(dir.path() / "dia", c.kind, c.capture);
    ASSERT_FALSE(saved) << c.kind;
    EXPECT_EQ(saved.error().text(), c.text) << c.kind;
  }
  // All the cases share this folder and none may create it, so a single check after the loop
  // covers them all.
  EXPECT_FALSE(fs::exists(dir.path() / "dia")) << "nothing written for a refusal";
}

TEST(PageArtifacts, ALaterSaveOfTheSameKindReplacesTheFile) {
  TempDir dir;
  ASSERT_TRUE(savePageArtifact(dir.path(), "text", page()));
  auto second = page();
  second.text = "outra";
  auto saved = savePageArtifact(dir.path(), "text", second);
  ASSERT_TRUE(saved);
  EXPECT_EQ(readFile(saved->savedPath).value_or(""), "outra");
  EXPECT_TRUE(fs::exists(dir.path() / "page_text.txt"));
  // Counts the folder's entries: one means the second save overwrote the first, with no numbered
  // copy or temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PageArtifacts, DatedFolderInsideTheDownloadFolder) {
  // Month and day are padded to two digits, so 5 January gives 01-05.
  EXPECT_EQ(artifactFolderName(2026y / January / 5d), "quorvel-2026-01-05");
  EXPECT_EQ(artifactFolderName(2027y / December / 31d), "quorvel-2027-12-31");
  // One minute before local midnight, the folder must carry the local date. In a zone three hours
  // behind UTC this moment is already 02:59 on 6 March in UTC, so a UTC date would name the wrong
  // day.
  test::ScopedStampClock clock(test::localMoment(2026, 3, 5, 23, 59));
  const fs::path folder = todaysArtifactFolder([] { return fs::path("/home/ana/Transferências"); });
  EXPECT_EQ(folder, "/home/ana/Transferências/quorvel-2026-03-05");
}

TEST(CalibrationFiles, SourceElseRenderedDocumentAndTheTextSideBySide) {
  TempDir dir;
  auto saved = saveCalibrationCapture(dir.path() / "dia", page());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->folder, (dir.path() / "dia").string());
  EXPECT_EQ(saved->sourceFile, "sys_source.txt");
  EXPECT_EQ(saved->textFile, "sys_text.txt");
  EXPECT_EQ(saved->sourcePath, (dir.path() / "dia" / "sys_source.txt").string());
  EXPECT_EQ(saved->textPath, (dir.path() / "dia" / "sys_text.txt").string());
  EXPECT_EQ(readFile(saved->sourcePath).value_or(""), "  <p>fonte</p>\n");
  EXPECT_EQ(readFile(saved->textPath).value_or(""), "fonte\n");
  EXPECT_EQ(saved->url, "https://a.test/");

  // With a blank source the rendered document goes into the source file instead. The recorded
  // source error does not stop this, whereas savePageArtifact refuses the same capture for the
  // "source" kind.
  auto blankSource = page();
  blankSource.source = "  ";
  blankSource.sourceError = "sem fonte";
  blankSource.text = "";
  auto again = saveCalibrationCapture(dir.path() / "dia", blankSource);
  ASSERT_TRUE(again);
  EXPECT_EQ(readFile(again->sourcePath).value_or("x"), "<html><p>fonte</p></html>");
  // The fallback "x" differs from the expected empty text, so a file that is missing or unreadable
  // cannot pass for an empty one.
  EXPECT_EQ(readFile(again->textPath).value_or("x"), "") << "an empty text is still written";
}

TEST(CalibrationFiles, AFolderThatCannotBeMadeFailsWithNoResult) {
  TempDir dir;
  // A regular file stands where the parent folder should be, so creating "dia" below it fails
  // whatever rights the test runs with.
  ASSERT_TRUE(writeFile(dir.path() / "ocupado", "arquivo"));
  auto saved = saveCalibrationCapture(dir.path() / "ocupado" / "dia", page());
  EXPECT_FALSE(saved);
}

TEST(ArtifactNotices, LabelAndWhatHappenedToTheFile) {
  const fs::path file = "/d/quorvel-2026-01-05/page_text.txt";
  struct Case {
    bool opened;
    std::size_t bytes;
    std::string_view want;
  };
  // Opening and copying are reported independently. The copy is mentioned up to and including
  // kArtifactDisplayLimit bytes and dropped from one byte more, so the rows sit on both sides of
  // that edge. With neither, only the save is reported.
  const Case cases[] = {
      {true, 10, "Texto da página aberto, copiado e salvo em /d/quorvel-2026-01-05/page_text.txt"},
      {true, kArtifactDisplayLimit, "Texto da página aberto, copiado e salvo em /d/quorvel-2026-01-05/page_text.txt"},
      {true, 300000, "Texto da página aberto e salvo em /d/quorvel-2026-01-05/page_text.txt"},
      {false, 10, "Texto da página copiado e salvo em /d/quorvel-2026-01-05/page_text.txt"},
      {false, kArtifactDisplayLimit + 1, "Texto da página salvo em /d/quorvel-2026-01-05/page_text.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifactSavedNotice("Texto da página", c.opened, c.bytes, file), c.want);
  EXPECT_EQ(calibrationSavedNotice("/d/x"), "Dados para calibração salvos em /d/x");
  EXPECT_EQ(calibrationNotShownText("/d/x"), "dados para calibração salvos em /d/x, mas falhou ao abrir o gerenciador de arquivos");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Stands in for the desktop and answers as each test sets it. A call is recorded before its result
// is chosen, so failed attempts appear in calls too, in the order they were made.
class ChoosyOpener : public DesktopOpener {
 public:
  bool reveals = true, opens = true;
  std::vector<std::string> calls;
  Status openUrl(std::string_view) override { return fail("não usado"); }
  Status openPath(const fs::path& p) override {
    calls.push_back("open " + p.string());
    return opens ? ok() : Status(fail("xdg-open: exit status 4"));
  }
  Status revealFile(const fs::path& p) override {
    calls.push_back("reveal " + p.string());
    return reveals ? ok() : Status(fail("sem gerenciador de arquivos"));
  }
};

TEST(CalibrationFiles, ShownInTheFileManagerElseTheFolderElseTheFailureNamesTheFolder) {
  struct Case {
    bool reveals, opens;
    std::vector<std::string> calls;
    bool saved;
  };
  TempDir dir;
  const fs::path folder = dir.path() / "quorvel-2026-01-05";
  const std::string source = (folder / "sys_source.txt").string();
  // Revealing the source file is tried first, and the folder is opened only when that fails. The
  // second row still counts as success; only both failing gives an error.
  const Case cases[] = {
      {true, true, {"reveal " + source}, true},
      {false, true, {"reveal " + source, "open " + folder.string()}, true},
      {false, false, {"reveal " + source, "open " + folder.string()}, false},
  };
  for (const auto& c : cases) {
    ChoosyOpener opener;
    opener.reveals = c.reveals, opener.opens = c.opens;
    std::vector<std::string> notices;
    // The notice arrives as a view, so it is copied into a string that can be checked after the
    // call has returned.
    auto result = saveAndShowCalibration(folder, page(), opener, [&](std::string_view t) { notices.emplace_back(t); });
    EXPECT_EQ(opener.calls, c.calls);
    EXPECT_TRUE(fs::exists(source)) << "the files stay";
    if (c.saved) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->sourcePath, source);
      EXPECT_EQ(notices, std::vector<std::string>{"Dados para calibração salvos em " + folder.string()});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(),
                "dados para calibração salvos em " + folder.string() + ", mas falhou ao abrir o gerenciador de arquivos");
      // A failure is told through the returned error alone; a notice as well would announce
      // success for the same save.
      EXPECT_TRUE(notices.empty());
    }
  }
}

TEST(ArtifactOpening, BlankPathsAreRefusedAndOthersCleaned) {
  ChoosyOpener opener;
  EXPECT_EQ(openArtifactFolder(opener, "  ").error().text(), "pasta inválida");
  EXPECT_EQ(openArtifactFile(opener, "\t").error().text(), "arquivo inválido");
  // Still empty after both refusals, so blank paths are turned away before the opener is reached.
  EXPECT_TRUE(opener.calls.empty());
  EXPECT_TRUE(openArtifactFile(opener, " /d/./x//page_text.txt "));
  EXPECT_TRUE(openArtifactFolder(opener, "/d/x/../y/"));
  // Paths are trimmed and normalised by their text: "/d/./x//page_text.txt" becomes
  // "/d/x/page_text.txt", and "/d/x/../y/" becomes "/d/y/" with its final slash kept. None of
  // these folders needs to exist.
  EXPECT_EQ(opener.calls, (std::vector<std::string>{"open /d/x/page_text.txt", "open /d/y/"}));
}

}  // namespace
}  // namespace quorvel
