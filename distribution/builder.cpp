/*
 * Builds a distributable copy of the program for one app. The running executable is reduced to a
 * base and prepared for the app, the app folder and a manifest are packed into a payload, and both
 * are joined into one executable with a readme beside it; a folder zip and an installer follow on
 * request. Intermediate files live in a scratch folder that goes away on every return. The lock,
 * app and option checks run before the folder dialog, and the costly work after it. A later
 * failure returns at once and leaves finished output where it is.
 */
#include "distribution/builder.h"

#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "base/build_settings.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/launch/launch_args.h"
#include "distribution/distributed_executable.h"
#include "distribution/distribution_payload.h"
#include "distribution/distribution_readme.h"
#include "distribution/executable_icon.h"
#include "distribution/folder_zip.h"
#include "distribution/output_folder.h"
#include "distribution/payload_entries.h"
#include "distribution/payload_zip.h"
#include "distribution/private_temp.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// The step's text goes in front and the cause stays attached: "A" over an error reading "B"
// becomes "A: B".
Error withText(std::string_view text, const Error& cause) {
  return Error::withCause(std::string(text) + ": " + cause.text(), cause);
}

// A scratch folder removed with its content when the build ends.
class Scratch {
 public:
  explicit Scratch(fs::path path) : path_(std::move(path)) {}
  // A copy would be a second owner, and the first of the two to end would delete the folder under
  // the other.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    // The error_code form keeps a folder that cannot be removed from throwing out of the
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `strip` of a copy into `out`: none without the tool, when it fails or when
// it gives nothing.
std::optional<std::string> stripInto(const fs::path& in, const fs::path& out, const fs::path& scratch,
                                     ProcessLauncher& launcher) {
  auto strip = findExecutable("strip");
  if (!strip) return std::nullopt;
  // The run is bounded in time and in captured output, 65536 at most, so a stuck or noisy tool
  // cannot hold up the build without end. The input file is left as it is, because the result goes
  // to a separate path.
  auto run = launcher.runWithDeadline(ProcessRun{.exe = *strip,
                                                 .args = {"--strip-all", "--remove-section=.comment", "-o",
                                                          out.string(), in.string()},
                                                 .workdir = scratch,
                                                 .deadline = std::chrono::minutes(2),
                                                 .mergeOutput = true,
                                                 .outputLimit = 1 << 16});
  if (!run || !run->status()) return std::nullopt;
  // The result is taken into memory before its file is deleted; from here on the base travels as
  // bytes. An empty file counts as a failure even when the tool reported success.
  auto stripped = readFile(out);
  std::error_code ec;
  fs::remove(out, ec);
  if (!stripped || stripped->empty()) return std::nullopt;
  return std::move(*stripped);
}

// The base a distribution carries: the executable without a payload and
// without symbols and debug information, which the program's own build keeps
// and a distribution would only carry as weight. Stripping rewrites the file,
// so it comes before the payload is appended. An executable without a payload
// (the case outside a distribution) is stripped straight from its file; without
// the tool, or when it fails, the base stays as it is.
Result<std::string> distributionBase(const fs::path& self, const fs::path& scratch, ProcessLauncher& launcher) {
  const fs::path out = scratch / "base";
  // The lookup has three outcomes: an error, a payload, or a definite none. Only the definite none
  // takes this short way; the other two, and a failed strip, go on to read the base without its
  // payload and strip a plain copy of that.
  if (auto window = findExecutablePayload(self); window && !*window)
    if (auto stripped = stripInto(self, out, scratch, launcher)) return std::move(*stripped);
  auto base = readExecutableBase(self);
  if (!base) return fail(withText(kReadBaseExecutableFailedText, base.error()));
  const fs::path plain = scratch / "plain";
  // Stripping only saves weight, so when the plain copy cannot be written the unstripped base is
  // returned instead of an error.
  if (!writeFile(plain, *base, 0700)) return base;
  auto stripped = stripInto(plain, out, scratch, launcher);
  std::error_code ec;
  fs::remove(plain, ec);
  return stripped ? std::move(*stripped) : std::move(*base);
}

// Diagnostics only: a failure to write them changes nothing.
void writeTrace(const Result<fs::path>& dir, std::string_view name, std::string_view text) {
  // A temporary folder that could not be had skips the write, so callers can pass the result on
  // unchecked.
  if (dir) (void)writePrivateTempFile(*dir / name, text, 0600);
}

}  // namespace

OrderedJson toJson(const DistributionBuildResult& r) {
  OrderedJson j = OrderedJson::object();
  j["folder_path"] = r.folder_path;
  j["exe_path"] = r.exe_path;
  j["readme_path"] = r.readme_path;
  j["zip_path"] = r.zip_path;
  j["installer_path"] = r.installer_path;
  j["icon_applied"] = r.icon_applied;
  j["message"] = r.message;
  return j;
}

DistributionBuildOptions normalizeDistributionBuildOptions(DistributionBuildOptions o) {
  o.vendor_name = trimmed(o.vendor_name);
  o.vendor_site_url = trimmed(o.vendor_site_url);
  o.support_channel = trimmed(o.support_channel);
  return o;
}

// Null stands for no options and gives the defaults; any other value that is not an object is
// refused. Within the object, an absent or null key keeps its default, and unknown keys are
// ignored.
Result<DistributionBuildOptions> decodeDistributionBuildOptions(const Json& options) {
  DistributionBuildOptions o;
  if (options.is_null()) return o;
  if (!options.is_object()) return fail("opções de distribuição inválidas", ErrorKind::Invalid);
  // Holds the first key of a wrong type, in the order of the calls below. With white_label given
  // as "yes" and generate_zip as 1, the error names white_label. Later keys are still read, but
  // the whole record is dropped.
  std::string bad;
  auto text = [&](const char* key, std::string& out) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return;
    if (it->is_string()) out = it->get<std::string>();
    else if (bad.empty()) bad = key;
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return;
    if (it->is_boolean()) out = it->get<bool>();
    else if (bad.empty()) bad = key;
  };
  text("vendor_name", o.vendor_name);
  text("vendor_site_url", o.vendor_site_url);
  text("support_channel", o.support_channel);
  flag("white_label", o.white_label);
  flag("generate_zip", o.generate_zip);
  flag("generate_installer", o.generate_installer);
  if (!bad.empty()) return fail("opções de distribuição inválidas: " + bad, ErrorKind::Invalid);
  return o;
}

Status saveDistributionDefaults(Database& db, const DistributionBuildOptions& options) {
  // Normalizing here as well lets a caller pass untrimmed options; the JSON row and the three
  // single rows then hold the same trimmed texts.
  const DistributionBuildOptions o = normalizeDistributionBuildOptions(options);
  // The four rows are written one after another, and the first failure leaves the remaining ones
  // as they were.
  if (Status s = db.setConfig("distribution", "default_options", dumpJson(toJson(o))); !s) return s;
  if (Status s = db.setConfig("distribution", "default_vendor_name", o.vendor_name); !s) return s;
  if (Status s = db.setConfig("distribution", "default_vendor_site_url", o.vendor_site_url); !s) return s;
  return db.setConfig("distribution", "default_support_channel", o.support_channel);
}

std::string rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  // The sign is set aside first, so that division and remainder work on a positive number. An
  // offset of -12600 seconds becomes 210 minutes and prints as "-03:30"; an offset of zero has
  // already returned with "Z".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

Result<fs::path> DistributionBuilder::tempDir() const { return deps_.tempDir ? deps_.tempDir() : privateTempDir(); }

Result<DistributionBuildResult> DistributionBuilder::GenerateDistribution(std::string_view appID) {
  return GenerateDistributionWithOptions(appID, Json::object());
}

Result<DistributionBuildResult> DistributionBuilder::GenerateDistributionWithOptions(std::string_view appIDIn,
                                                                                     const Json& rawOptions) {
  // Written before anything else, also when the build is refused.
  {
    const fs::path dir = roamingAppDataDir() / "quorvel";
    // Invalid UTF-8 in the options is replaced in the output; the strict handler would throw here
    // and end the build over a diagnostic file.
    const std::string text = rawOptions.dump(2, ' ', false, Json::error_handler_t::replace);
    if (makeDirs(dir)) (void)writeFile(dir / "quorvel_last_generate_options.json", text, 0600);
  }
  if (Status s = ensureManagementUnlocked(deps_.runtime); !s) return fail(s.error());

  const std::string appID = normalizeIdentifier(appIDIn);
  Database* db = deps_.db ? deps_.db() : nullptr;
  if (!db) return fail(databaseClosedError());
  auto app = db->getApp(appID);
  if (!app) return fail(withText(kAppNotFoundText, app.error()));
  const fs::path appFolder = appDir(appID);
  // An app without an entry page that can be rendered is refused here, before the user is asked
  // for a folder.
  if (renderableAppEntryPath(appFolder).empty()) return fail(std::string(kNoEntryForDistributionText));

  auto storedID = db->getConfig("distribution", "distribution_id");
  if (!storedID) return fail(storedID.error());
  const std::string distributionID = trimmed(*storedID);

  auto decoded = decodeDistributionBuildOptions(rawOptions);
  if (!decoded) return fail(decoded.error());
  const DistributionBuildOptions options = normalizeDistributionBuildOptions(*decoded);
  // Saved before the dialog opens, so the entered vendor details are kept even when the user then
  // chooses no folder.
  if (Status s = saveDistributionDefaults(*db, options); !s) return fail(s.error());

  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return fail("janela indisponível");
  auto picked = shell->pickFolder(FileDialogOptions{.title = std::string(kPickDistributionFolderTitle),
                                                    .defaultDirectory = {}, .defaultFilename = {}, .filters = {}});
  if (!picked) return fail(picked.error());
  // A dialog that succeeds with a blank path counts as no choice and ends the build.
  if (trimmed(*picked).empty()) return fail(std::string(kNoFolderChosenText));
  const fs::path chosen = fs::path(*picked).lexically_normal();

  auto self = deps_.executable ? deps_.executable() : currentExecutablePath();
  if (!self) return fail(self.error());
  auto scratchDir = makePrivateScratchDir("quorvel-build-");
  if (!scratchDir) return fail(scratchDir.error());
  // Ownership starts right after the folder is made, so each return below removes it. The payload
  // zip lies inside, and has to be joined to the executable before this function ends.
  const Scratch scratch(*scratchDir);
  ProcessLauncher& launcher = deps_.launcher ? *deps_.launcher : systemProcessLauncher();
  auto base = distributionBase(*self, scratch.path(), launcher);
  if (!base) return fail(base.error());
  ExecutableResources& resources = deps_.resources ? *deps_.resources : systemExecutableResources();
  PreparedExecutable prepared = prepareDistributionBaseExecutable(std::move(*base), appFolder, resources);
  // A preparation error does not stop the build: the prepared bytes are used all the same, and the
  // result merely reports the icon as not applied.
  const bool iconApplied = prepared.iconApplied && !prepared.error;

  std::vector<std::string> skills;
  // A failed listing is not fatal; the manifest then carries an empty skill list.
  if (auto listed = db->listAppSkills(app->id)) skills = std::move(*listed);

  auto port = deps_.probe ? resolveDistributionBuildPort(*db, app->id, distributionID, deps_.probe)
                          : resolveDistributionBuildPort(*db, app->id, distributionID);
  if (!port) return fail(port.error());

  auto storedEmail = db->getConfig("distribution", "default_vendor_email");
  // A read error is treated like a blank value, and both lead to the product's contact address.
  std::string vendorEmail = storedEmail ? trimmed(*storedEmail) : std::string();
  if (vendorEmail.empty()) vendorEmail = settings::productContactEmail();

  DistributionManifest manifest;
  manifest.app_id = app->id;
  // A name that is blank after trimming gives way to the app id, so the manifest does not show an
  // empty name.
  manifest.name = trimmed(app->name).empty() ? app->id : trimmed(app->name);
  manifest.description = trimmed(app->description);
  manifest.vendor_name = options.vendor_name;
  manifest.vendor_email = vendorEmail;
  manifest.vendor_site_url = options.vendor_site_url;
  manifest.support_channel = options.support_channel;
  manifest.white_label = options.white_label;
  manifest.distribution_id = distributionID;
  manifest.generated_at = rfc3339Now();
  manifest.product_site_url = settings::productSiteURL();
  // A resolved port below 1 is not usable, so the first candidate for the same pair of ids takes
  // its place.
  manifest.local_server_port = *port >= 1 ? *port : distributionPortCandidateAt(app->id, distributionID, 0);
  manifest.bundle_sha1 = "";
  manifest.skills = std::move(skills);

  auto entries = payloadEntries(appFolder);
  if (!entries) return fail(entries.error());
  const fs::path payload = scratch.path() / "payload.zip";
  if (Status s = writePayloadZip(payload, *entries, distributionManifestJson(manifest)); !s) return fail(s.error());

  const fs::path folder = distributionFolderFor(chosen, appID);
  // The target is checked against the app's own folder and the program's root before it is
  // created, so a refused target leaves no new folder behind.
  if (Status s = checkDistributionFolder(folder, appFolder, productRootDir()); !s) return fail(s.error());
  if (Status s = makeDirs(folder); !s) return fail(s.error());

  DistributionBuildResult result;
  result.folder_path = folder.string();
  const fs::path exe = distributedExecutablePath(folder, appID);
  if (Status s = writeDistributedExecutable(exe, prepared.bytes, payload); !s) return fail(s.error());
  result.exe_path = exe.string();
  result.icon_applied = iconApplied;

  const fs::path readme = folder / kDistributionReadmeName;
  if (Status s = writeFile(readme, distributionReadme(manifest), 0644); !s) return fail(s.error());
  result.readme_path = readme.string();

  if (options.generate_zip) {
    // The archive goes straight into the picked folder, named after the app: the id "notes" gives
    // notes.zip.
    const fs::path zip = chosen / (appID + ".zip");
    if (Status s = writeDistributionFolderZip(folder, zip, appID); !s) return fail(s.error());
    result.zip_path = zip.string();
  }

  // Fetched once and shared by the trace calls below; an error in it silences them and does not
  // fail the build.
  const auto traces = tempDir();
  writeTrace(traces, "quorvel_dist_trace.txt",
             fmt::format("GenerateInstaller: {}\nTargetDir: {}\nAppRoot: {}", options.generate_installer,
                         folder.string(), appFolder.string()));

  if (options.generate_installer) {
    // The path is captured by value and is the one the base was read from, so both steps work from
    // the same executable. The temporary folder is asked for through this builder, which keeps an
    // injected one in force for the installer too.
    InstallerDeps installer{.executable = [path = *self]() -> Result<fs::path> { return path; },
                            .launcher = &launcher,
                            .tempDir = [this] { return tempDir(); },
                            .timeLimit = deps_.packagerTimeLimit};
    auto setup = generateInstallerExecutable(installer, exe, readme, chosen, appFolder, manifest);
    if (!setup) {
      writeTrace(traces, "quorvel_dist_trace_err.txt", setup.error().text());
      return fail(setup.error());
    }
    writeTrace(traces, "quorvel_dist_trace_success.txt", setup->string());
    result.installer_path = setup->string();
  }

  // The most complete product is shown to the user: the installer if there is one, else the zip,
  // else the bare executable. A failure to open it is ignored, since the build itself is finished.
  DesktopOpener& opener = deps_.opener ? *deps_.opener : systemDesktopOpener();
  const std::string& shown =
      !result.installer_path.empty() ? result.installer_path : !result.zip_path.empty() ? result.zip_path : result.exe_path;
  (void)opener.revealFile(fs::path(shown));

  result.message = std::string(kDistributionBuiltText);
  return result;
}

}  // namespace quorvel
