/*
 * Answers the page's calls about prompts and outside assistants. GeneratePrompt collects an app's
 * data from the catalogue into a PromptSubject and hands it to assemblePrompt; copying and saving
 * both start from that same text. The guidelines and the last assistant used live in the
 * catalogue's configuration, not in the object, which holds nothing but its context.
 * OpenAIProvider writes the recent assistant and OpenRecentAIProvider reads it back and passes it
 * through OpenAIProvider again, which renews the stamp.
 */
#include "workspace/prompt_operations.h"

#include <fmt/format.h>

#include <vector>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/catalogue/external_links.h"
#include "core/catalogue/skill_catalogue.h"
#include "workspace/prompt_text.h"

namespace quorvel {

namespace {

// Group and item names under which the values are stored; changing one makes values already saved
// unreachable.
constexpr std::string_view kPrompt = "prompt";
constexpr std::string_view kGuidelines = "general_guidelines";
constexpr std::string_view kAI = "ai";
constexpr std::string_view kRecentName = "recent_name";
constexpr std::string_view kRecentURL = "recent_url";
constexpr std::string_view kRecentAt = "recent_at";

}  // namespace

OrderedJson toJson(const RecentAIProvider& r) {
  return OrderedJson{{"name", r.name}, {"url", r.url}, {"at", r.at}};
}

OrderedJson toJson(const AIProviderSelectionResult& r) {
  return OrderedJson{{"name", r.name}, {"url", r.url}, {"file_path", r.file_path}, {"has_app_file", r.has_app_file}};
}

PromptOperations::PromptOperations(PromptContext context) : ctx_(std::move(context)) {}

// Asks the context on each use and gives a reference in every case, so callers need no null test.
// Without a catalogue they get one shared Database that is never opened here, and its error
// travels back through their usual checks.
Database& PromptOperations::db() {
  // A process without a catalogue answers with the closed store's error.
  static Database closed;
  Database* db = ctx_.db ? ctx_.db() : nullptr;
  return db ? *db : closed;
}

DesktopOpener& PromptOperations::opener() { return ctx_.opener ? *ctx_.opener : systemDesktopOpener(); }

Clock::time_point PromptOperations::now() const { return ctx_.now ? ctx_.now() : Clock::now(); }

// Fills the subject step by step and stops at the first failed read, so a prompt with a part
// silently left out because of a read error is never returned.
Result<std::string> PromptOperations::GeneratePrompt(std::string_view appID, std::string_view mode) {
  PromptSubject subject;
  auto app = db().getApp(normalizeIdentifier(appID));
  if (!app) return fail(app.error().wrap("app não encontrado"));
  subject.app = std::move(*app);
  // Refers to the id inside subject, not inside app, whose content has just been moved out. The
  // later lookups use this stored id rather than the caller's spelling.
  const std::string& id = subject.app.id;

  auto guidelines = db().getConfig(kPrompt, kGuidelines);
  if (!guidelines) return fail(guidelines.error());
  subject.guidelines = std::move(*guidelines);

  if (mode == "last") {
    auto last = db().lastRequirement(id);
    if (!last) return fail(last.error());
    // Two layers: the outer result tells whether the read worked, the inner one whether a
    // requirement exists. With none, the list stays empty and the prompt says so.
    if (*last) subject.requirements.push_back(std::move(**last));
  } else {
    auto all = db().listRequirements(id);
    if (!all) return fail(all.error());
    subject.requirements = std::move(*all);
  }

  auto skills = ListSkills(db(), id);
  if (!skills) return fail(skills.error());
  // Disabled skills are left out here, since assemblePrompt prints whatever it is given. The
  // catalogue's order is kept, and it decides the numbering in the text.
  for (auto& skill : *skills)
    if (skill.enabled) subject.enabledSkills.push_back(std::move(skill));
  subject.alwaysOnSkills = alwaysOnSkillInfos();

  // An empty path leaves savedEntryName empty, which assemblePrompt reads as an app with no saved
  // page yet.
  if (auto entry = renderableAppEntryPath(appDir(id)); !entry.empty()) subject.savedEntryName = entry.filename().string();
  return assemblePrompt(subject);
}

// Fails only when the prompt cannot be generated. The shell callback is called without a test,
// unlike db and now, so the context must hold one, as its default does.
Result<std::string> PromptOperations::CopyPrompt(std::string_view appID, std::string_view mode) {
  auto text = GeneratePrompt(appID, mode);
  if (!text) return text;
  // The text also comes back to the page, so a clipboard that refuses costs nothing.
  if (WindowShell* shell = ctx_.shell()) (void)shell->clipboardSetText(*text);
  return text;
}

// The file name joins the normalised id, made fit for a file name, with a time stamp: id "notes"
// and stamp S give quorvel_prompt_notes_S.txt. A failed write is an error, but a file manager that
// does not open is ignored, because the file is already in place and its path is returned.
Result<std::string> PromptOperations::SavePrompt(std::string_view appID, std::string_view mode) {
  auto text = GeneratePrompt(appID, mode);
  if (!text) return text;
  const std::string name =
      fmt::format("quorvel_prompt_{}_{}.txt", safeFileName(normalizeIdentifier(appID)), fileStampOf(now()));
  const std::filesystem::path file = downloadsDir() / name;
  if (auto written = writeFile(file, *text, 0644); !written) return fail(written.error());
  (void)openExplorerSelect(opener(), file);
  return file.string();
}

Result<std::string> PromptOperations::GetGeneralGuidelines() { return db().getConfig(kPrompt, kGuidelines); }

// Trimmed before storing, so text made only of blanks is saved as empty and the prompt then states
// that no guidelines are defined.
Status PromptOperations::SaveGeneralGuidelines(std::string_view text) {
  return db().setConfig(kPrompt, kGuidelines, trimSpace(text));
}

Result<RecentAIProvider> PromptOperations::GetRecentAIProvider() {
  RecentAIProvider recent;
  // Pairs each stored item with the field it fills, so one loop reads all three and stops at the
  // first error.
  const std::pair<std::string_view, std::string*> rows[] = {
      {kRecentName, &recent.name}, {kRecentURL, &recent.url}, {kRecentAt, &recent.at}};
  for (auto [item, field] : rows) {
    auto value = db().getConfig(kAI, item);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  recent.at = formatStoredDateTime(recent.at);
  return recent;
}

// The order matters: the address is checked before anything is stored, the choice is stored before
// anything is opened, and the file is shown before the page opens. A failure in a later step
// therefore leaves the assistant remembered.
Result<AIProviderSelectionResult> PromptOperations::OpenAIProvider(std::string_view appID, std::string_view name,
                                                                   std::string_view address) {
  auto url = normalizeExternalURL(address);
  if (!url) return fail(url.error());
  AIProviderSelectionResult result;
  result.url = url->toString();
  result.name = std::string(trimSpace(name));
  // A blank name falls back to the host of the normalised address, so the stored entry has
  // something to show.
  if (result.name.empty()) result.name = url->host;

  // Needs a name of its own: rows holds only views, and a temporary stamp would be gone before the
  // loop reads it.
  const std::string at = storedStamp(now());
  const std::pair<std::string_view, std::string_view> rows[] = {
      {kRecentName, result.name}, {kRecentURL, result.url}, {kRecentAt, at}};
  for (auto [item, value] : rows) {
    if (auto s = db().setConfig(kAI, item, value); !s) return fail(s.error());
  }

  if (!trimSpace(appID).empty()) {
    const std::filesystem::path entry = appIndexPath(normalizeIdentifier(appID));
    std::error_code ec;
    // The error code form does not throw, so a path that cannot be examined counts as having no
    // file. The page still opens and has_app_file stays false.
    if (std::filesystem::is_regular_file(entry, ec)) {
      result.file_path = entry.string();
      result.has_app_file = true;
      // The user drags the file from there into the assistant's page.
      if (auto shown = openExplorerSelect(opener(), entry); !shown) return fail(shown.error());
    }
  }

  Status opened = ctx_.pageOpener ? ctx_.pageOpener(result.url) : quorvel::OpenExternalURL(opener(), result.url);
  if (!opened) return fail(opened.error());
  return result;
}

// An empty stored address is how "no assistant used yet" shows, and it gives an error instead of
// an attempt to open nothing.
Result<AIProviderSelectionResult> PromptOperations::OpenRecentAIProvider(std::string_view appID) {
  auto recent = GetRecentAIProvider();
  if (!recent) return fail(recent.error());
  if (trimSpace(recent->url).empty()) return fail("nenhuma IA foi usada recentemente");
  return OpenAIProvider(appID, recent->name, recent->url);
}

std::vector<Operation> promptOperations(PromptContext context) {
  // Each call of make copies the captured context into a new object. That is enough because
  // PromptOperations keeps no other state between calls.
  auto make = [context = std::move(context)] { return PromptOperations(context); };
  constexpr auto locked = Management::Locked;
  return {
      op<&PromptOperations::GeneratePrompt>("GeneratePrompt", make, locked),
      op<&PromptOperations::CopyPrompt>("CopyPrompt", make, locked),
      op<&PromptOperations::SavePrompt>("SavePrompt", make, locked),
      op<&PromptOperations::GetGeneralGuidelines>("GetGeneralGuidelines", make),
      op<&PromptOperations::SaveGeneralGuidelines>("SaveGeneralGuidelines", make),
      op<&PromptOperations::GetRecentAIProvider>("GetRecentAIProvider", make),
      op<&PromptOperations::OpenAIProvider>("OpenAIProvider", make),
      op<&PromptOperations::OpenRecentAIProvider>("OpenRecentAIProvider", make),
  };
}

}  // namespace quorvel
