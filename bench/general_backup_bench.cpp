// The general backup of a generated data root beside `zip -r -6` of the same
// folder, in one run: on every core the process may use, then pinned to
// cores 0 and 1. Usage: general_backup_bench [megabytes] (default 300).
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/paths.h"
#include "core/catalogue/database.h"
#include "process_status.h"
#include "tests/support/temp_dir.h"
#include "workspace/general_backup.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

// Half page-like text, half bytes that do not compress (images, archives).
void generate(const fs::path& apps, long megabytes) {
  std::mt19937_64 rng(42);
  const long fileBytes = 100 * 1024;
  const long files = megabytes * 1024 * 1024 / fileBytes;
  std::string buf(static_cast<size_t>(fileBytes), '\0');
  for (long f = 0; f < files; ++f) {
    const fs::path dir = apps / ("app-" + std::to_string(f / 50)) / (f % 3 ? "assets" : "");
    fs::create_directories(dir);
    if (f % 2) {
      for (auto& c : buf) c = static_cast<char>(rng());
    } else {
      buf.clear();
      while (buf.size() < static_cast<size_t>(fileBytes))
        buf += "<div class=\"row\" data-id=\"" + std::to_string(rng() % 100000) + "\">Linha de exemplo</div>\n";
      buf.resize(static_cast<size_t>(fileBytes));
    }
    std::ofstream(dir / ("file-" + std::to_string(f) + (f % 2 ? ".png" : ".html")), std::ios::binary) << buf;
  }
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One timed general backup beside one `zip -r -6` of the same tree, on the
// cores the process may run on now (zip inherits them).
bool compare(const fs::path& dir, const fs::path& root, Database& db, const char* label) {
  const fs::path ours = dir / "general.zip";
  const fs::path theirs = dir / "zip.zip";
  fs::remove(ours);
  fs::remove(theirs);
  resetPeakMemory();
  const long rssBefore = statusKiB("VmRSS");
  auto t = std::chrono::steady_clock::now();
  OrderedJson meta{{"scope", "general"}};
  if (auto s = createGeneralBackupZIP(ours, meta, root, &db); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return false;
  }
  const double general = seconds(t);
  const long peakGrowth = statusKiB("VmHWM") - rssBefore;
  const std::string loadMid = loadAverage();

  t = std::chrono::steady_clock::now();
  const std::string cmd = "cd '" + dir.string() + "' && zip -r -6 -q '" + theirs.string() + "' quorvel";
  if (std::system(cmd.c_str()) != 0) return false;
  const double zip = seconds(t);
  std::printf("[%s]\n", label);
  std::printf("  general backup: %.2f s, %.1f MB, peak memory +%.1f MB   (load %s)\n", general,
              fs::file_size(ours) / 1048576.0, peakGrowth / 1024.0, loadMid.c_str());
  std::printf("  zip -r -6:      %.2f s, %.1f MB   (load %s)\n", zip, fs::file_size(theirs) / 1048576.0,
              loadAverage().c_str());
  std::printf("  ratio general/zip: %.2f\n", general / zip);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 300;
  TempDir dir;
  const fs::path root = dir.path() / "quorvel";
  ::setenv("APPDATA", dir.path().c_str(), 1);
  Database db;
  if (!db.init()) return 1;
  generate(productAppsDir(), mb);
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  std::printf("data root %ld MB, %d cores, load average before: %s\n", mb, CPU_COUNT(&all), loadAverage().c_str());
  const std::string label = std::to_string(CPU_COUNT(&all)) + " cores";
  if (!compare(dir.path(), root, db, label.c_str())) return 1;

  // The same pinned to two cores, as taskset -c 0,1 would.
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  if (sched_setaffinity(0, sizeof two, &two) != 0) return 1;
  if (!compare(dir.path(), root, db, "2 cores (0,1)")) return 1;
  return 0;
}
