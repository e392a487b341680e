/*
 * Carries out the catalogue operations of the front end: it cleans the incoming text, checks it,
 * and then works on the database, the app folders and the desktop. Ids pass through the same
 * normalisation before they reach a row or a folder, so both agree on one spelling. The context
 * supplies the database, window, launcher and hooks, with system versions standing in for several
 * that are unset. Writes to disk and database are ordered so that checks come first and a failed
 * step ends the operation with its error.
 */
#include "core/catalogue/catalogue_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/catalogue/catalogue_texts.h"
#include "core/catalogue/desktop_shortcut.h"
#include "core/catalogue/external_links.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "core/launch/launch_args.h"
#include "base/paths.h"
#include "core/catalogue/skill_catalogue.h"
#include "base/time_stamp.h"

namespace quorvel {

namespace {

// The logo the list shows is the folder's "logo.png"; its change time and size
// make the nonce, so a replaced logo gets a new address. `folder` is relative to
// `appsFolder` (an open descriptor of the apps folder, or AT_FDCWD).
void describeLogo(ManagedApp& app, int appsFolder, const std::string& folder) {
  struct stat st{};
  const std::string file = folder + "/logo.png";
  // Flags of 0 follow a symbolic link, so a link to a regular file counts; a directory of that
  // name or an empty file does not.
  app.has_logo = ::fstatat(appsFolder, file.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  // The nanoseconds are padded to nine digits so that they cannot run into the seconds
  // ambiguously: 1700000000 s, 5000000 ns and 2048 bytes give "1700000000005000000-2048".
  app.logo_nonce = app.has_logo ? fmt::format("{}{:09}-{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size) : "";
}

// A file that is already absent counts as removed, since the filesystem call reports no error for
// it.
Status removeIfPresent(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return fail("remove " + file.string() + ": " + ec.message());
  return ok();
}

}  // namespace

CatalogueOperations::CatalogueOperations(CatalogueContext context) : ctx_(std::move(context)) {}

// Without a database in the context the calls go to the object's own noCatalogue_, so no null
// pointer is followed and callers need no test.
Database& CatalogueOperations::db() { return ctx_.db ? *ctx_.db : noCatalogue_; }
ProcessLauncher& CatalogueOperations::launcher() {
  return ctx_.launcher ? *ctx_.launcher : systemProcessLauncher();
}
DesktopOpener& CatalogueOperations::opener() { return ctx_.opener ? *ctx_.opener : systemDesktopOpener(); }
Result<std::filesystem::path> CatalogueOperations::executablePath() {
  return ctx_.executablePath ? ctx_.executablePath() : currentExecutablePath();
}

// A failed lookup answers false, the same as a local app; code that must tell the two apart calls
// remoteAppURL itself.
bool CatalogueOperations::isRemote(std::string_view appID) {
  auto url = remoteAppURL(appID);
  return url && !url->empty();
}

std::string CatalogueOperations::SuggestAppID(std::string_view text) const { return suggestIdentifier(text); }

Result<std::vector<ManagedApp>> CatalogueOperations::ListApps() {
  auto apps = listAppsMarkingRemote(db());
  if (!apps) return fail(apps.error());
  // One look at each app folder, relative to the apps folder opened once.
  const int appsFolder = ::open(productAppsDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // With no apps folder to look into, the list is still returned, its logo fields left as they
  // were read.
  if (appsFolder < 0) return apps;
  auto describe = [appsFolder](std::span<ManagedApp> some) {
    for (auto& app : some) describeLogo(app, appsFolder, normalizeIdentifier(app.id));
  };
  // A look is a system call of a microsecond or two: a long list shares them
  // out over a few threads, so thousands of apps still list at once.
  constexpr std::size_t kLooksPerThread = 1024;
  // hardware_concurrency may report 0 when it is unknown; the max keeps the upper bound of the
  // clamp at 1 or more.
  const std::size_t most = std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
  // The division rounds down, so up to 2047 apps stay on the calling thread; 5000 apps give 5000 /
  // 1024 = 4 threads where at least 8 hardware threads are reported.
  const std::size_t threads = std::clamp<std::size_t>(apps->size() / kLooksPerThread, 1, most);
  if (threads == 1) {
    describe(*apps);
  } else {
    // The workers are joined when this block ends, so the descriptor is closed and the list
    // returned only after the last look. Their spans do not overlap, so they write without a lock.
    std::vector<std::jthread> workers;
    // Rounded up so that the shares cover the whole list: 5001 apps on 4 threads give 1251 each,
    // and the last span holds the remaining 1248.
    const std::size_t share = (apps->size() + threads - 1) / threads;
    std::span<ManagedApp> all(*apps);
    // Starts at the second share; the first is left for the calling thread, which works on it once
    // the workers are under way.
    for (std::size_t from = share; from < all.size(); from += share) {
      auto some = all.subspan(from, std::min(share, all.size() - from));
      try {
        workers.emplace_back(describe, some);
      } catch (const std::system_error&) {
        describe(some);  // no thread to be had: this one looks itself
      }
    }
    describe(all.first(share));
  }
  ::close(appsFolder);
  return apps;
}

Result<ManagedApp> CatalogueOperations::CreateApp(std::string_view name, std::string_view id,
                                                  std::string_view description) {
  auto trimmedName = trimSpace(name);
  if (trimmedName.empty()) return fail("nome obrigatório");
  if (auto fits = checkAppTexts(trimmedName, trimSpace(description)); !fits) return fail(fits.error());
  const std::string appID = normalizeIdentifier(id);
  if (auto fits = validateNewAppID(appID); !fits) return fail(fits.error());
  // A failed lookup is returned as an error and not taken for a free id.
  auto exists = db().appExists(appID);
  if (!exists) return fail(exists.error());
  if (*exists) return fail("identificador já existe");
  // Comes after the checks, so a refused app leaves no folder, and before the row, so a folder
  // that cannot be made leaves no catalogue entry.
  if (auto dir = ensureAppDir(appID); !dir) return fail(dir.error());
  const std::string stamp = nowStamp();
  ManagedApp app{.id = appID,
                 .name = std::string(trimmedName),
                 .description = std::string(trimSpace(description)),
                 .created_at = stamp,
                 .updated_at = stamp};
  if (auto inserted = db().createApp(app); !inserted) return fail(inserted.error());
  // A configuration row left by an earlier app of the same id makes this one remote.
  app.is_remote = isRemote(appID);
  return app;
}

Status CatalogueOperations::UpdateApp(std::string_view id, std::string_view name, std::string_view description) {
  const std::string appID = normalizeIdentifier(id);
  if (trimSpace(name).empty()) return fail("nome obrigatório");
  return db().updateApp(appID, trimSpace(name), trimSpace(description));
}

Result<ManagedApp> CatalogueOperations::GetApp(std::string_view id) {
  auto app = db().getApp(normalizeIdentifier(id));
  if (!app) return fail(app.error());
  app->is_remote = isRemote(app->id);
  // A single app needs no opened apps folder: the whole path is given, and the working directory
  // matters only if that path is relative.
  describeLogo(*app, AT_FDCWD, appDir(app->id).string());
  return app;
}

Status CatalogueOperations::DeleteApp(std::string_view id) {
  // A text with nothing an id keeps ("", "___") normalises to the fallback
  // name, or to nothing, and the folder removed below would be another app's
  // or the apps folder itself.
  const bool namesSomething = std::ranges::any_of(id, [](char c) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and fail the
    // last comparison.
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
  });
  const std::string appID = normalizeIdentifier(id);
  if (!namesSomething || appID.empty()) return fail("identificador inválido");
  // An id without a row ends here, before its folder is touched.
  if (auto app = db().getApp(appID); !app) return fail(app.error());
  std::error_code ec;
  // The folder goes before the row, so a failed removal keeps the app listed and the deletion can
  // be repeated. A folder that is already gone is no error.
  std::filesystem::remove_all(appDir(appID), ec);
  if (ec) return fail("remove " + appDir(appID).string() + ": " + ec.message());
  return db().deleteApp(appID);
}

Result<std::vector<Requirement>> CatalogueOperations::ListRequirements(std::string_view appID) {
  return db().listRequirements(normalizeIdentifier(appID));
}

Result<Requirement> CatalogueOperations::AddRequirement(std::string_view appID, std::string_view content) {
  const std::string id = normalizeIdentifier(appID);
  // The app is looked up first, so a requirement is not stored for an unknown id.
  if (auto app = db().getApp(id); !app) return fail(app.error());
  return db().addRequirement(id, trimSpace(content));
}

Status CatalogueOperations::UpdateRequirement(std::int64_t id, std::string_view content) {
  return db().updateRequirement(id, trimSpace(content));
}

Status CatalogueOperations::DeleteRequirement(std::int64_t id) {
  return db().deleteRequirement(id);
}

Result<std::string> CatalogueOperations::SelectHTMLFile() {
  WindowShell* shell = ctx_.shell();
  if (!shell) return fail("contexto do aplicativo ainda não inicializado");
  FileDialogOptions options{.title = "Selecionar aplicativo HTML ou PHP",
                            .defaultDirectory = {},
                            .defaultFilename = {},
                            .filters = {{"Arquivo HTML/PHP", "*.html;*.htm;*.php"}, {"Todos os arquivos", "*.*"}}};
  return shell->openFile(options);
}

Result<std::string> CatalogueOperations::ReadTextFile(std::string_view path) {
  auto trimmed = trimSpace(path);
  if (trimmed.empty()) return fail("arquivo não informado");
  return readFile(std::filesystem::path(std::string(trimmed)));
}

Status CatalogueOperations::GenerateOrUpdateApp(std::string_view appID, std::string_view source) {
  const std::string id = normalizeIdentifier(appID);
  if (auto app = db().getApp(id); !app) return fail(app.error());
  // Stays null when the app holds none of the listed skills, and the source is then an ordinary
  // "index.html". The first match in list order wins; a failed skill lookup stops everything
  // before any file changes.
  const SourceEntry* entry = nullptr;
  for (const auto& candidate : ctx_.hooks.sourceEntries) {
    auto holds = AppHasSkill(db(), ctx_.distribution, id, candidate.skill);
    if (!holds) return fail(holds.error());
    if (*holds) {
      entry = &candidate;
      break;
    }
  }
  auto text = trimSpace(source);
  if (text.empty()) return fail("código-fonte vazio");
  auto dir = ensureAppDir(id);
  if (!dir) return fail(dir.error());
  // These steps need the old page still in place, so they run before the write; if one fails, the
  // page stays untouched.
  if (appHasContentForSnapshot(*dir))
    if (auto s = runSteps(ctx_.hooks.beforeSourceReplaced, id); !s) return s;
  const std::string file = entry ? entry->file : "index.html";
  // Written before the other entry files are removed, so a failed write does not cost the app
  // those files.
  if (auto written = writeFile(*dir / file, text, 0644); !written) {
    return written;
  }
  // The local server serves the first entry file it finds, so an older one of
  // another kind would keep hiding the new page; the snapshot above kept it.
  for (const auto& other : ctx_.hooks.sourceEntries)
    if (other.file != file)
      if (auto removed = removeIfPresent(*dir / other.file); !removed) return removed;
  // Without an entry, "index.html" is the page just written, so it must not reach the removal
  // below, and there are no saved steps to run.
  if (!entry) return ok();
  if (auto removed = removeIfPresent(*dir / "index.html"); !removed) return removed;
  return runSteps(entry->saved, id);
}

Status CatalogueOperations::LaunchApp(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  if (auto app = db().getApp(id); !app) return fail(app.error());
  auto remote = remoteAppURL(id);
  if (!remote) return fail(remote.error());
  // Either a remote address or a local entry page is enough. A failed address lookup has already
  // returned, so it is not reported as a missing page.
  if (trimSpace(*remote).empty() && renderableAppEntryPath(appDir(id)).empty()) {
    return fail("este app ainda não tem index.html, index.php ou URL remota");
  }
  return launchInternalAppWindow(id);
}

Status CatalogueOperations::launchInternalAppWindow(std::string_view appID) {
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  std::vector<std::string> args;
  auto remote = remoteAppURL(appID);
  // The remote window is given the address itself and no app id; an empty address or a failed
  // lookup opens the app by its id.
  if (remote && !remote->empty()) {
    args = {std::string(kOptOpenRemoteApp), encodeLaunchValue(*remote)};
  } else {
    args = {std::string(kOptOpenApp), normalizeIdentifier(appID)};
  }
  return launcher().startDetached(*exe, args, exe->parent_path());
}

Status CatalogueOperations::OpenAppLocation(std::string_view appID) {
  auto dir = ensureAppDir(appID);
  if (!dir) return fail(dir.error());
  return opener().openPath(*dir);
}

Result<std::string> CatalogueOperations::RevealAppSourceFile(std::string_view appID) {
  auto entry = appIndexPath(appID);
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing.
  if (!std::filesystem::exists(entry, ec)) return fail("o arquivo index.html ainda não existe para este app");
  if (auto shown = openExplorerSelect(opener(), entry); !shown) return fail(shown.error());
  return entry.string();
}

Status CatalogueOperations::OpenDataRoot() { return opener().openPath(productRootDir()); }

Status CatalogueOperations::CopyText(std::string_view text) {
  WindowShell* shell = ctx_.shell();
  if (!shell) return fail("área de transferência indisponível");
  return shell->clipboardSetText(std::string(text));
}

void CatalogueOperations::QuitApp() {
  // With no window there is nothing to close, and the call does nothing.
  if (WindowShell* shell = ctx_.shell()) shell->quit();
}

Result<std::string> CatalogueOperations::remoteAppURL(std::string_view appID) {
  // The qualifier picks the free function; the bare name would find this member first and not
  // compile with these arguments.
  return quorvel::remoteAppURL(&db(), appID);
}

Result<ManagedApp> CatalogueOperations::CreateRemoteApp(std::string_view name, std::string_view id,
                                                        std::string_view description, std::string_view address) {
  // Checked before CreateApp, so a bad address leaves neither folder nor row behind.
  auto url = normalizeRemoteAppURL(address);
  if (!url) return fail(url.error());
  auto app = CreateApp(name, id, description);
  if (!app) return fail(app.error());
  // Stored under the id that CreateApp returned, which is the normalised one, so later lookups
  // find it.
  if (auto stored = db().setConfig(remoteAppConfigCategory(app->id), "url", *url); !stored) {
    return fail(stored.error());
  }
  app->is_remote = true;

  // Captures copies and not this object, because a started task may still run after the operation
  // has returned. The fetch result is dropped: an app without a logo is still created.
  auto fetch = [page = *url, folder = appDir(app->id), limits = ctx_.logoLimits] {
    (void)fetchRemoteAppLogo(page, folder, limits);
  };
  // Without a task starter the fetch runs right here, and the caller waits for it.
  if (ctx_.startTask) ctx_.startTask(std::move(fetch));
  else fetch();
  return app;
}

Status CatalogueOperations::OpenExternalURL(std::string_view address) {
  return quorvel::OpenExternalURL(opener(), address);
}

Status CatalogueOperations::OpenWhatsAppSendURL(std::string_view text) {
  if (!ctx_.shell()) return fail("contexto do aplicativo ainda não inicializado");
  auto link = normalizeWhatsAppSendURL(text);
  if (!link) return fail(link.error());
  // Handed to the desktop's handler for the scheme; what it does is not ours to report.
  (void)opener().openUrl(*link);
  return ok();
}

Status CatalogueOperations::CreateDesktopShortcut(std::string_view appID) {
  // The executable path is passed as a function, so the lookup runs when it is asked for and still
  // honours the context's own version.
  return quorvel::CreateDesktopShortcut(db(), ctx_.distribution,
                                        ctx_.shortcuts ? *ctx_.shortcuts : systemDesktopShortcuts(),
                                        [this] { return executablePath(); }, appID);
}

}  // namespace quorvel
