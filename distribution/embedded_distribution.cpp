/*
 * Decides whether an executable starts as a distribution and prepares the folders it runs on. The
 * trailer gives the payload window, the archive opened there gives the manifest, and the completed
 * manifest gives the data root and app folder. Only then is the disk touched, so a manifest that
 * is refused leaves no folders behind.
 */
#include "distribution/embedded_distribution.h"

#include "base/build_settings.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/launch/launch_args.h"
#include "distribution/distribution_payload.h"

namespace quorvel {

std::string distributionDataRootName(const DistributionManifest& manifest) {
  std::string suffix = normalizeIdentifier(manifest.distribution_id);
  if (suffix == "app") suffix = "sem-licenca";
  // The joined name is normalized once more, so the folder name as a whole follows the identifier
  // rule and not just its two parts.
  return normalizeIdentifier(normalizeIdentifier(manifest.app_id) + "-" + suffix);
}

std::filesystem::path distributionDataRoot(const DistributionManifest& manifest) {
  return roamingAppDataDir() / "quorvel" / "distributed" / distributionDataRootName(manifest);
}

Result<DistributionManifest> completeDistributionManifest(DistributionManifest m) {
  // Normalized before the check, so that validateAppID judges the very id that later becomes a
  // folder name and, for a blank name, the name shown.
  m.app_id = normalizeIdentifier(m.app_id);
  if (auto s = validateAppID(m.app_id); !s) return fail(s.error().wrap("distribuição com id-app inválido"));
  if (trimSpace(m.name).empty()) m.name = m.app_id;
  if (m.product_site_url.empty()) m.product_site_url = settings::productSiteURL();
  if (m.vendor_email.empty()) m.vendor_email = settings::productContactEmail();
  return m;
}

DistributedProcess distributedProcessOf(std::span<const std::string> args) {
  return parseLaunchArgs(args).mode == LaunchMode::InternalBrowser ? DistributedProcess::BrowserWindow
                                                                    : DistributedProcess::AppWindow;
}

Result<std::optional<DistributionRuntime>> loadEmbeddedDistribution(const std::filesystem::path& executable,
                                                                    const UnpackLimits& limits,
                                                                    DistributedProcess process) {
  auto window = findExecutablePayload(executable);
  if (!window) {
    // An unreadable executable starts as a normal program; a damaged trailer does not.
    if (window.error().kind() == ErrorKind::Invalid) return fail(window.error());
    return std::nullopt;
  }
  if (!*window) return std::nullopt;
  auto archive = PayloadArchive::openFile(executable, **window);
  if (!archive) return fail(archive.error());
  auto read = readDistributionManifest(*archive);
  if (!read) return fail(read.error());
  auto manifest = completeDistributionManifest(std::move(*read));
  if (!manifest) return fail(manifest.error());

  DistributionRuntime runtime;
  runtime.rootDir = distributionDataRoot(*manifest);
  runtime.appsRoot = runtime.rootDir / "apps";
  runtime.appDir = runtime.appsRoot / manifest->app_id;
  // Moved only after the paths above were derived from it; the local manifest must not be read
  // below this line.
  runtime.manifest = std::move(*manifest);
  // Private like every data root: the catalogue and the app's data live below.
  if (auto s = makePrivateDirs(runtime.rootDir); !s) return fail(s.error());
  // The paths are already filled in, so the browser window gets the same appDir as the app's
  // window, without creating or unpacking it here.
  if (process == DistributedProcess::BrowserWindow) return runtime;
  if (auto s = makeDirs(runtime.appsRoot); !s) return fail(s.error());
  if (auto s = extractDistributionApp(*archive, runtime.appDir, limits); !s) return fail(s.error());
  return runtime;
}

Result<std::optional<DistributionRuntime>> loadEmbeddedDistribution(DistributedProcess process) {
  auto self = currentExecutablePath();
  // When the program cannot learn its own path it starts as a normal run, just as it does for an
  // executable it cannot read.
  if (!self) return std::nullopt;
  return loadEmbeddedDistribution(*self, {}, process);
}

}  // namespace quorvel
