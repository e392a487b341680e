/*
 * Turns a page capture into files in a folder and words the notices that say where they went. One
 * table ties an artifact kind to its label, file name, refusal text and capture field, and lookup,
 * content check and saving all work from its row. An artifact is checked before the disk is
 * touched, so a refused one leaves no folder behind. Calibration takes a separate path: it writes
 * two files without a test for blank content, then shows them through the desktop opener.
 */
#include "browser/page_artifacts.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "platform/desktop_opener.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The last column is a pointer to a member, so a row can pick its text out of whichever capture it
// is given. Callers receive the address of a row, which holds for the whole run because the table
// is constant and has static storage.
const std::array<PageArtifactKind, 3> kKinds{{
    {"source", "Código-fonte", "page_source.txt", "código-fonte vazio", &InternalBrowserCaptureResult::source},
    {"html", "Código-fonte compilado", "page_rendered.html", "código-fonte compilado vazio",
     &InternalBrowserCaptureResult::renderedHtml},
    {"text", "Texto da página", "page_text.txt", "texto da página vazio", &InternalBrowserCaptureResult::text},
}};

constexpr std::string_view kCalibrationSourceFile = "sys_source.txt";
constexpr std::string_view kCalibrationTextFile = "sys_text.txt";

bool blank(std::string_view text) { return trimSpace(text).empty(); }

// The day follows the local time zone, so it changes at local midnight and not at UTC midnight.
// The tm fields count years from 1900 and months from 0: 125, 0 and 9 become 9 January 2025.
std::chrono::year_month_day localToday() {
  const std::time_t now = Clock::to_time_t(stampNow());
  std::tm parts{};
  localtime_r(&now, &parts);
  return std::chrono::year_month_day{std::chrono::year{parts.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(parts.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(parts.tm_mday)}};
}

}  // namespace

// Letter case counts: " html " finds its row, "HTML" gives null.
const PageArtifactKind* findPageArtifactKind(std::string_view kind) {
  const auto wanted = trimSpace(kind);
  for (const auto& k : kKinds)
    if (k.kind == wanted) return &k;
  return nullptr;
}

Result<std::string> pageArtifactContent(const PageArtifactKind& kind, const InternalBrowserCaptureResult& capture) {
  const std::string& content = capture.*kind.content;
  if (!blank(content)) return content;
  // The capture's error is looked at only once the source has proved blank, so a capture that
  // carries both a source and an error still succeeds.
  if (kind.kind == "source" && !blank(capture.sourceError)) return fail(capture.sourceError);
  return fail(std::string(kind.emptyText));
}

// The padding to four and two digits makes the names sort by date: 7 March 2025 gives
// "quorvel-2025-03-07".
std::string artifactFolderName(std::chrono::year_month_day day) {
  return fmt::format("quorvel-{:04d}-{:02d}-{:02d}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Today is worked out at each call, so a save after midnight goes to a new folder unless the
// caller keeps the earlier path.
fs::path todaysArtifactFolder(const std::function<fs::path()>& downloads) {
  return (downloads ? downloads() : downloadsDir()) / artifactFolderName(localToday());
}

Result<InternalBrowserArtifactResult> savePageArtifact(const fs::path& folder, std::string_view kind,
                                                       const InternalBrowserCaptureResult& capture) {
  const PageArtifactKind* row = findPageArtifactKind(kind);
  if (!row) return fail("artefato inválido");
  auto content = pageArtifactContent(*row, capture);
  if (!content) return fail(content.error());
  if (auto made = makeDirs(folder); !made) return fail(made.error());
  const fs::path saved = folder / row->fileName;
  if (auto written = writeFileAtomic(saved, *content); !written) return fail(written.error());
  // The content moves into the result, which is why this must come after the write that still
  // reads it.
  return InternalBrowserArtifactResult{.kind = std::string(row->kind),
                                       .label = std::string(row->label),
                                       .content = std::move(*content),
                                       .savedPath = saved.string(),
                                       .url = capture.url,
                                       .title = capture.title};
}

Result<InternalBrowserCalibrationResult> saveCalibrationCapture(const fs::path& folder,
                                                                const InternalBrowserCaptureResult& capture) {
  if (auto made = makeDirs(folder); !made) return fail(made.error());
  const fs::path source = folder / kCalibrationSourceFile, text = folder / kCalibrationTextFile;
  // Both choices are strings of the capture itself, so the reference binds to one of them and a
  // large page is not copied. When both are blank the rendered document is written as it is.
  const std::string& sourceText = blank(capture.source) ? capture.renderedHtml : capture.source;
  if (auto written = writeFileAtomic(source, sourceText); !written) return fail(written.error());
  if (auto written = writeFileAtomic(text, capture.text); !written) return fail(written.error());
  return InternalBrowserCalibrationResult{.folder = folder.string(),
                                          .sourceFile = std::string(kCalibrationSourceFile),
                                          .textFile = std::string(kCalibrationTextFile),
                                          .sourcePath = source.string(),
                                          .textPath = text.string(),
                                          .url = capture.url,
                                          .title = capture.title};
}

// The path is tidied as text, without asking the disk: "/a/b/../c" becomes "/a/c" even if "b" is a
// symbolic link.
Status openArtifactFolder(DesktopOpener& opener, std::string_view path) {
  const auto folder = trimSpace(path);
  if (folder.empty()) return fail("pasta inválida");
  return opener.openPath(fs::path(folder).lexically_normal());
}

Status openArtifactFile(DesktopOpener& opener, std::string_view path) {
  const auto file = trimSpace(path);
  if (file.empty()) return fail("arquivo inválido");
  return opener.openPath(fs::path(file).lexically_normal());
}

Result<InternalBrowserCalibrationResult> saveAndShowCalibration(const fs::path& folder,
                                                                const InternalBrowserCaptureResult& capture,
                                                                DesktopOpener& opener,
                                                                const std::function<void(std::string_view)>& feedback) {
  auto saved = saveCalibrationCapture(folder, capture);
  if (!saved) return fail(saved.error());
  // The folder is opened only when revealing the file has failed, and the error is returned only
  // when both have. By then the files are on disk, so the message names their folder.
  if (!opener.revealFile(saved->sourcePath) && !openArtifactFolder(opener, saved->folder))
    return fail(calibrationNotShownText(saved->folder));
  if (feedback) feedback(calibrationSavedNotice(saved->folder));
  return saved;
}

// Whether the text was copied is inferred from its size, not reported by the caller, so the
// copying code must use the same limit. The limit is in bytes and inclusive: 262144 counts as
// copied, 262145 does not. An opened artifact of 300000 bytes therefore reads " aberto e salvo em
// ".
std::string artifactSavedNotice(std::string_view label, bool opened, std::size_t contentBytes, const fs::path& savedPath) {
  const bool copied = contentBytes <= kArtifactDisplayLimit;
  std::string_view what = opened ? (copied ? " aberto, copiado e salvo em " : " aberto e salvo em ")
                                 : (copied ? " copiado e salvo em " : " salvo em ");
  return std::string(label) + std::string(what) + savedPath.string();
}

std::string calibrationSavedNotice(const fs::path& folder) { return "Dados para calibração salvos em " + folder.string(); }

std::string calibrationNotShownText(const fs::path& folder) {
  return "dados para calibração salvos em " + folder.string() + ", mas falhou ao abrir o gerenciador de arquivos";
}

}  // namespace quorvel
