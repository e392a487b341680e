/*
 * Turns a build's paths and manifest into a setup program by running a separate packager.
 * generateInstallerExecutable looks for the packager near the running program, fills an
 * InstallerConfig, writes it as JSON to a temporary file and starts the packager with that file's
 * path. The file is needed only for the length of the run. parseInstallerConfig is the reading
 * side of the same format, and both directions walk one shared field list.
 */
#include "distribution/installer.h"

#include <unistd.h>

#include <system_error>

#include "core/launch/launch_args.h"
#include "distribution/private_temp.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// Ties each JSON key to its member for toJson and parseInstallerConfig alike. The order here is
// the order of the written keys, and a member not listed is neither written nor read back.
template <class F>
void eachField(InstallerConfig& c, F f) {
  f("app_id", c.app_id);
  f("app_name", c.app_name);
  f("description", c.description);
  f("app_exe_path", c.app_exe_path);
  f("readme_path", c.readme_path);
  f("logo_path", c.logo_path);
  f("output_path", c.output_path);
  f("vendor_name", c.vendor_name);
  f("vendor_site_url", c.vendor_site_url);
  f("support_channel", c.support_channel);
  f("default_install_dir", c.default_install_dir);
  f("product_version", c.product_version);
}

// The packager runs with its own folder as working directory, so a relative path in the
// configuration would point elsewhere there. If no absolute form can be had, the path is kept as
// given, only normalized.
fs::path absoluteOf(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// Whole units, rounded down: 600000 ms gives "10 minutos", 90 s gives "1 minuto", and 45 s, being
// under a minute, gives "45 segundos".
std::string limitText(std::chrono::milliseconds limit) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  if (minutes >= 1) return std::to_string(minutes) + (minutes == 1 ? " minuto" : " minutos");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return std::to_string(seconds) + (seconds == 1 ? " segundo" : " segundos");
}

}  // namespace

OrderedJson toJson(const InstallerConfig& config) {
  OrderedJson j = OrderedJson::object();
  // eachField hands out mutable references, so the const argument is copied first.
  InstallerConfig copy = config;
  eachField(copy, [&](const char* key, std::string& value) { j[key] = value; });
  return j;
}

Result<InstallerConfig> parseInstallerConfig(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("configuração do instalador inválida: não é um objeto JSON", ErrorKind::Invalid);
  InstallerConfig c;
  std::string missing;
  // A value that is not a string counts as missing; an empty string does not. Only the first such
  // key in list order is named: an object holding just a valid app_id is refused for "app_name".
  eachField(c, [&](const char* key, std::string& value) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string()) value = it->get<std::string>();
    else if (missing.empty()) missing = key;
  });
  if (!missing.empty()) return fail("configuração do instalador inválida: " + missing, ErrorKind::Invalid);
  return c;
}

InstallerConfig installerConfigFor(const fs::path& executable, const fs::path& readme, const fs::path& chosen,
                                   const fs::path& appFolder, const DistributionManifest& manifest) {
  InstallerConfig c;
  c.app_id = manifest.app_id;
  c.app_name = manifest.name;
  c.description = manifest.description;
  c.app_exe_path = absoluteOf(executable).string();
  c.readme_path = absoluteOf(readme).string();
  const fs::path logo = appFolder / "logo.png";
  // Without a logo the key stays, with an empty text, because parseInstallerConfig refuses a
  // configuration that lacks a key.
  c.logo_path = distributionFileExists(logo) ? absoluteOf(logo).string() : std::string();
  // For the chosen folder "/home/u/out" and the app id "vendas" this gives
  // "/home/u/out/setup_vendas.deb".
  c.output_path = (absoluteOf(chosen) / ("setup_" + manifest.app_id + std::string(kSetupExtension))).string();
  c.vendor_name = manifest.vendor_name;
  c.vendor_site_url = manifest.vendor_site_url;
  c.support_channel = manifest.support_channel;
  c.default_install_dir = "C:\\" + manifest.app_id;
  c.product_version = "1.0.0";
  return c;
}

std::optional<fs::path> findPackager(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  // For "/opt/q/bin/quorvel" the second candidate lies under "/opt/Quorvel installer util/bin" and
  // the third under "/opt/q/bin/Quorvel installer util/bin".
  const fs::path candidates[] = {
      dir / kPackagerName,
      dir.parent_path().parent_path() / kPackagerFolder / "bin" / kPackagerName,
      dir / kPackagerFolder / "bin" / kPackagerName,
  };
  for (const fs::path& c : candidates)
    if (distributionFileExists(c)) return c;
  return std::nullopt;
}

Result<fs::path> generateInstallerExecutable(const InstallerDeps& deps, const fs::path& executable,
                                             const fs::path& readme, const fs::path& chosen,
                                             const fs::path& appFolder, const DistributionManifest& manifest) {
  auto self = deps.executable ? deps.executable() : currentExecutablePath();
  if (!self)
    return fail(Error::withCause(std::string(kLocateProgramFailedText) + ": " + self.error().text(), self.error()));
  // Searched from the running program, not from `executable`, which is the built distribution.
  // Doing it before the configuration is written means a missing packager leaves no file to
  // remove.
  const auto packager = findPackager(*self);
  if (!packager) return fail(std::string(kPackagerNotFoundText), ErrorKind::NotInstalled);

  const InstallerConfig config = installerConfigFor(executable, readme, chosen, appFolder, manifest);
  std::string text;
  // dump throws on text that is not valid UTF-8, which a path can hold; here that becomes an
  // ordinary failure.
  try {
    text = toJson(config).dump(2);
  } catch (const std::exception& e) {
    return fail(std::string(kInstallerConfigFailedText) + ": " + e.what());
  }

  auto temp = deps.tempDir ? deps.tempDir() : privateTempDir();
  auto writeFailed = [](const Error& e) {
    return fail(Error::withCause(std::string(kInstallerConfigWriteFailedText) + ": " + e.text(), e));
  };
  if (!temp) return writeFailed(temp.error());
  const fs::path configFile = *temp / ("quorvel_installer_config_" + manifest.app_id + ".json");
  if (Status s = writePrivateTempFile(configFile, text, 0644); !s) {
    ::unlink(configFile.c_str());
    return writeFailed(s.error());
  }

  ProcessLauncher& launcher = deps.launcher ? *deps.launcher : systemProcessLauncher();
  auto run = launcher.runWithDeadline(ProcessRun{.exe = *packager,
                                                 .args = {"--config", configFile.string()},
                                                 .workdir = packager->parent_path(),
                                                 .deadline = deps.timeLimit,
                                                 .mergeOutput = true,
                                                 .outputLimit = std::size_t{1} << 20,
                                                 .termGrace = std::chrono::seconds(5)});
  ::unlink(configFile.c_str());
  if (!run) return fail(std::string(kPackagerFailedText) + " (" + run.error().text() + "):\n");
  // Tested before the exit status, so that a run stopped at the limit is reported with the Timeout
  // kind and the limit itself. The output collected until then goes along in the message.
  if (run->timedOut)
    return fail(std::string(kPackagerFailedText) + " (sem resposta após " + limitText(deps.timeLimit) +
                    "; o gerador foi encerrado):\n" + run->out,
                ErrorKind::Timeout);
  if (Status s = run->status(); !s) return fail(std::string(kPackagerFailedText) + " (" + s.error().text() + "):\n" + run->out);
  return fs::path(config.output_path);
}

}  // namespace quorvel
