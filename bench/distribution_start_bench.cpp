// Start of a distribution of a 50 MB app beside the same app in a normal app
// window, each to its page's load event, in one run: the distribution's first
// start (a fresh data root: the app unpacked, the web host written and
// started) and its second start (the data root as the first left it, its host
// still up), and the normal window with the program's host running.
//   build/bench/distribution_start_bench [runs, default 5]
#include <openssl/rand.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/database.h"
#include "distribution/distribution_payload.h"
#include "tests/support/http_test_client.h"
#include "window_bench.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr int kAssetFiles = 50;
constexpr size_t kAssetSize = size_t{1} << 20;
const std::string kAppLoaded = "const f = document.querySelector('.viewer-frame'); return !!f && f.contentWindow.length > 0";

// Images and the like: bytes that do not compress.
std::string incompressible(size_t size) {
  std::string out(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
  return out;
}

Status writeBigApp(const fs::path& folder) {
  if (auto s = makeDirs(folder / "assets"); !s) return s;
  for (int i = 0; i < kAssetFiles; ++i)
    if (auto s = writeFile(folder / "assets" / fmt::format("a{}.bin", i), incompressible(kAssetSize)); !s)
      return s;
  // The page tells it has loaded by a frame of its own, which a cross-origin parent can count.
  return writeFile(folder / "index.html",
                   "<!doctype html><title>Estoque</title><h1>Estoque</h1><script>addEventListener('load', () => "
                   "document.body.appendChild(document.createElement('iframe')));</script>");
}

// The program's executable with the app folder appended as the builder does.
Status writeDistribution(const fs::path& exe, const fs::path& app, int port, const fs::path& scratch) {
  DistributionManifest m;
  m.app_id = "estoque";
  m.name = "Estoque";
  m.local_server_port = port;
  const std::string manifest = distributionManifestJson(m);
  const fs::path zipPath = scratch / "payload.zip";
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return fail("zip_open");
  zip_file_add(z, "manifest.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0);
  for (const auto& e : fs::recursive_directory_iterator(app)) {
    const std::string name = "app/" + fs::relative(e.path(), app).generic_string();
    if (e.is_directory()) zip_dir_add(z, name.c_str(), 0);
    else zip_file_add(z, name.c_str(), zip_source_file(z, e.path().c_str(), 0, -1), 0);
  }
  if (zip_close(z) != 0) return fail("zip_close");
  auto base = readFile(QUORVEL_EXE);
  auto payload = readFile(zipPath);
  if (!base || !payload) return fail("read");
  return writeFile(exe, *base + *payload + distributionTrailer(payload->size()), 0755);
}

// Process start to the page's load event, in ms (-1 when it never came).
double timeStart(const std::string& exe, std::vector<std::string> args, const fs::path& log) {
  auto t0 = Clock::now();
  pid_t pid = startProcess(exe, std::move(args), log);
  const bool loaded = until(pid, kAppLoaded, 120s);
  const double ms = millisSince(t0);
  stopProcess(pid);
  return loaded ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  testing::TestRoot root;
  if (preparedRoot(root, writeBigApp) < 0) return 1;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path log = root.dir() / "quorvel.log", bin = root.dir() / "bin";
  const fs::path dist = bin / "estoque";
  if (!makeDirs(bin) || !writeDistribution(dist, appDir("estoque"), quorvel::test::freeLoopbackPort(), root.dir())) {
    std::fprintf(stderr, "could not write the distribution\n");
    return 1;
  }
  std::printf("load before: %s\n", loadAverage().c_str());
  std::printf("distribution: %s (%.0f MB)\n", dist.c_str(), static_cast<double>(fs::file_size(dist)) / (1 << 20));
  ::setenv("QUORVEL_WEB_HOST_LINGER_MS", "600000", 1);

  // The normal window with the program's host up and settled.
  std::vector<double> normal, first, second;
  (void)timeStart(QUORVEL_EXE, {"--open-app", "estoque"}, log);
  for (int i = 0; i < runs; ++i) {
    hostSettled();
    normal.push_back(timeStart(QUORVEL_EXE, {"--open-app", "estoque"}, log));
  }
  root.stopHost();

  // The distribution's host is the one of its own data root.
  const fs::path distRoot = roamingAppDataDir() / "quorvel" / "distributed" / "estoque-sem-licenca";
  setDataRootOverride(distRoot);
  for (int i = 0; i < runs; ++i) {
    root.stopHost();
    std::error_code ec;
    fs::remove_all(distRoot, ec);
    first.push_back(timeStart(dist.string(), {}, log));
    hostSettled();
    second.push_back(timeStart(dist.string(), {}, log));
  }
  root.stopHost();
  setDataRootOverride({});

  printFigure("normal app window (50 MB app), host running:", normal, 52);
  printFigure("distribution, first start (fresh data root):", first, 52);
  printFigure("distribution, second start (host running):", second, 52);
  const double ratio = median(normal) > 0 ? median(second) / median(normal) : 0;
  std::printf("second start / normal window: %.2f (goal <= 1.30)\n", ratio);
  std::printf("load after: %s\n", loadAverage().c_str());
  for (const auto* v : {&normal, &first, &second})
    for (double ms : *v)
      if (ms < 0) return 1;
  return 0;
}
