// A distribution build of a 50 MB app (half text, half bytes that do not
// compress) beside `zip -r -6` of the same app folder plus `cp` of the
// executable, in one run, alternating: once with the program's own build
// (symbols and debug information, which the builder strips) and once with an
// already stripped executable, as an installed program is.
//   build/bench/distribution_build_bench [runs, default 5]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/database.h"
#include "distribution/builder.h"
#include "platform/process.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"
#include "window_bench.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr int kFiles = 50;
// 1 << 20 is 1,048,576 bytes, so the 50 files come to exactly 50 MiB before index.html.
constexpr std::size_t kFileSize = std::size_t{1} << 20;

// The fixed seed gives the same bytes on every run, so figures from different runs compare like
// with like. The first folder or file that fails ends the writing, and its status is returned.
Status writeApp(const fs::path& folder) {
  std::mt19937_64 rng(7);
  std::string buf;
  for (int i = 0; i < kFiles; ++i) {
    buf.clear();
    if (i % 2) {
      buf.resize(kFileSize);
      for (auto& c : buf) c = static_cast<char>(rng());
    } else {
      // The last row overshoots the size, and the resize below cuts it, so text files are as long
      // as the binary ones.
      while (buf.size() < kFileSize)
        buf += "<tr data-id=\"" + std::to_string(rng() % 100000) + "\"><td>Produto de exemplo</td></tr>\n";
      buf.resize(kFileSize);
    }
    // The folder goes by i % 3 and the content by i % 2, so both folders get both kinds: 0 is
    // pages/f0.html, 1 is assets/f1.png, 3 is pages/f3.png, 4 is assets/f4.html.
    const fs::path dir = folder / (i % 3 ? "assets" : "pages");
    if (auto s = makeDirs(dir); !s) return s;
    if (auto s = writeFile(dir / ("f" + std::to_string(i) + (i % 2 ? ".png" : ".html")), buf); !s) return s;
  }
  return writeFile(folder / "index.html", "<!doctype html><title>Estoque</title><h1>Estoque</h1>");
}

// A tool that gave no result and one that exited nonzero both come back as false.
bool runTool(const fs::path& exe, std::vector<std::string> args, const fs::path& workdir) {
  auto r = systemProcessLauncher().runWithDeadline(
      ProcessRun{.exe = exe, .args = std::move(args), .workdir = workdir, .deadline = std::chrono::minutes(5)});
  return r && r->exitCode == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max raises it to 1, so the medians have at least
  // one sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TempDir scratch;
  const fs::path root = scratch.path();
  // Both variables are set before the database opens and the tools start. Declared after scratch,
  // they are destroyed before it.
  ScopedEnv appdata{"APPDATA", (root / "appdata").string()};
  ScopedEnv tmpdir{"TMPDIR", (root / "tmp").string()};
  if (!makeDirs(root / "tmp") || !makeDirs(root / "out")) return 1;
  Database db;
  if (!db.init() || !db.createApp(ManagedApp{.id = "estoque", .name = "Estoque", .description = "",
                                             .created_at = "", .updated_at = ""})) {
    std::fprintf(stderr, "no catalogue\n");
    return 1;
  }
  const fs::path app = appDir("estoque");
  if (!writeApp(app)) return 1;

  const fs::path stripped = root / "bin" / "quorvel";
  // strip writes a copy through -o and leaves the program's own build as it was. The folder must
  // exist first, as strip does not create it.
  if (!makeDirs(stripped.parent_path()) ||
      !runTool("strip", {"--strip-all", "-o", stripped.string(), QUORVEL_EXE}, root)) {
    std::fprintf(stderr, "could not strip %s\n", QUORVEL_EXE);
    return 1;
  }
  std::printf("load before: %s\n", loadAverage().c_str());
  std::printf("app: %d files, %zu MB; executable %.0f MB, stripped %.0f MB\n", kFiles + 1, kFiles * kFileSize >> 20,
              static_cast<double>(fs::file_size(QUORVEL_EXE)) / (1 << 20),
              static_cast<double>(fs::file_size(stripped)) / (1 << 20));

  FakeWindowShell shell;
  FakeDesktopOpener opener;
  bool failed = false;
  for (const fs::path& base : {fs::path(QUORVEL_EXE), stripped}) {
    // The callbacks return pointers to locals of main, which outlive the builder; base is captured
    // by value.
    DistributionBuilder builder(BuilderDeps{.runtime = nullptr,
                                            .db = [&db] { return &db; },
                                            .shell = [&shell] { return &shell; },
                                            .opener = &opener,
                                            .resources = nullptr,
                                            .launcher = nullptr,
                                            .executable = [base]() -> Result<fs::path> { return base; },
                                            .tempDir = {},
                                            .probe = {},
                                            .packagerTimeLimit = kPackagerTimeLimit});
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      const fs::path out = root / "out" / "build";
      // The target folder reaches the build as a dialog answer, not as an argument, so one is
      // queued before each build, outside the timing.
      shell.dialogAnswers.push_back(out.string());
      auto t0 = Clock::now();
      auto built = builder.GenerateDistributionWithOptions("estoque", Json::object());
      ours.push_back(millisSince(t0));
      // A failed build does not end the run: its time stays among the figures and the exit code
      // becomes 1.
      if (!built) {
        std::fprintf(stderr, "build: %s\n", built.error().text().c_str());
        failed = true;
      }
      fs::remove_all(out);

      const fs::path zip = root / "out" / "estoque.zip";
      t0 = Clock::now();
      // cp runs only once zip has succeeded, and one clock covers both.
      const bool zipped = runTool("zip", {"-r", "-6", "-q", zip.string(), "estoque"}, app.parent_path()) &&
                          runTool("cp", {base.string(), (root / "out" / "estoque").string()}, root);
      theirs.push_back(millisSince(t0));
      if (!zipped) failed = true;
      // zip updates an archive that already exists, so a leftover would give the next round
      // different work.
      fs::remove(zip);
      fs::remove(root / "out" / "estoque");
    }
    std::printf("%s\n", base == stripped ? "stripped executable:" : "the program's own build (with debug information):");
    printFigure("  distribution build:", ours, 34);
    printFigure("  zip -r -6 + cp of the executable:", theirs, 34);
    // Medians of 1100 ms and 1000 ms print 1.10, just within the goal. A ratio above it does not
    // change the exit code.
    std::printf("  build / reference: %.2f (goal <= 1.10)\n", median(theirs) > 0 ? median(ours) / median(theirs) : 0);
  }
  std::printf("load after: %s\n", loadAverage().c_str());
  return failed ? 1 : 0;
}
