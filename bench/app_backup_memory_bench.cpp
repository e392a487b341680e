// The per-app backup of a large app, with the process's peak memory growth
// beside the app's size. Usage: app_backup_memory_bench [megabytes] (default 1024).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/paths.h"
#include "core/catalogue/database.h"
#include "process_status.h"
#include "tests/support/temp_dir.h"
#include "workspace/backup_archive.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

// Builds an app of the requested size in a temporary data folder, then times one backup and
// compares the process's peak resident memory with its level just before.
int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 1024;
  TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  Database db;
  if (!db.init()) return 1;
  if (!db.createApp(ManagedApp{.id = "grande", .name = "Grande", .description = "", .created_at = "",
                               .updated_at = "", .is_remote = false}))
    return 1;
  auto app = ensureAppDir("grande");
  if (!app) return 1;
  // 64 MiB files, a quarter of each bytes that do not compress.
  std::mt19937_64 rng(1);
  std::string block(std::size_t{64} << 20, '\0');
  // The size is rounded up to whole files: 1024 gives 16 of them, 100 gives two, or 128 MiB.
  for (long f = 0; f * 64 < mb; ++f) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      // One 8-byte word in four is random and the other three repeat a constant, which gives the
      // quarter that does not compress.
      const std::uint64_t v = i % 32 == 0 ? rng() : 0x3c6469763e0a2020ULL;
      std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream(*app / ("dados-" + std::to_string(f) + ".bin"), std::ios::binary) << block;
  }
  // Frees the 64 MiB buffer before the baseline is taken; otherwise it would raise the starting
  // figure and hide part of the growth.
  block.clear();
  block.shrink_to_fit();
  std::printf("app %ld MB, load average before: %s\n", mb, loadAverage().c_str());
  // Comes after the set-up so that its own peak does not count as the backup's.
  resetPeakMemory();
  const long before = statusKiB("VmRSS");
  const auto t = std::chrono::steady_clock::now();
  auto info = writeBackupArchive("grande", "");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  // Read before anything is printed, so that it covers little beyond the backup.
  const long peak = statusKiB("VmHWM");
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().text().c_str());
    return 1;
  }
  std::printf("per-app backup: %.2f s, archive %.1f MB, RSS before %.1f MB, peak %.1f MB, growth %.1f MB (load %s)\n",
              secs, info->size_bytes / 1048576.0, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0,
              loadAverage().c_str());
  return 0;
}
