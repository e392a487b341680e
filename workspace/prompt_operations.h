#pragma once
// The program's side of a conversation with an outside AI assistant: the
// prompt copied or saved for one app, the user's general guidelines, and the
// opening of an assistant's page with the memory of the last one used.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time_stamp.h"
#include "core/module.h"
#include "core/catalogue/database.h"
#include "platform/desktop_opener.h"
#include "platform/window_shell.h"

namespace quorvel {

struct RecentAIProvider {
  std::string name;
  std::string url;
  std::string at;  // shown form of the stored stamp
};
OrderedJson toJson(const RecentAIProvider& recent);

struct AIProviderSelectionResult {
  std::string name;
  std::string url;
  std::string file_path;  // the app's entry file, when it exists
  bool has_app_file = false;
};
OrderedJson toJson(const AIProviderSelectionResult& result);

// Opens an assistant's normalised address.
using AIPageOpener = std::function<Status(std::string_view url)>;

struct PromptContext {
  // The catalogue of each call; null: the process has none.
  std::function<Database*()> db = [] { return static_cast<Database*>(nullptr); };
  // The window once start-up reached it; null before (the copy then only returns the text).
  std::function<WindowShell*()> shell = [] { return static_cast<WindowShell*>(nullptr); };
  DesktopOpener* opener = nullptr;  // null: the system's
  // Set once at start; empty: the user's browser through the opener.
  AIPageOpener pageOpener;
  std::function<Clock::time_point()> now;  // empty: the system clock
};

class PromptOperations {
 public:
  explicit PromptOperations(PromptContext context);

  // Mode "last": only the newest requirement; anything else: all of them.
  Result<std::string> GeneratePrompt(std::string_view appID, std::string_view mode);
  Result<std::string> CopyPrompt(std::string_view appID, std::string_view mode);
  // Into the Downloads folder, shown in the file manager; gives the full path.
  Result<std::string> SavePrompt(std::string_view appID, std::string_view mode);

  Result<std::string> GetGeneralGuidelines();
  Status SaveGeneralGuidelines(std::string_view text);

  Result<RecentAIProvider> GetRecentAIProvider();
  Result<AIProviderSelectionResult> OpenAIProvider(std::string_view appID, std::string_view name,
                                                   std::string_view address);
  Result<AIProviderSelectionResult> OpenRecentAIProvider(std::string_view appID);

 private:
  Database& db();
  DesktopOpener& opener();
  Clock::time_point now() const;

  PromptContext ctx_;
};

// The operations above as the window calls them; the prompt ones refuse in a distribution.
std::vector<Operation> promptOperations(PromptContext context);

}  // namespace quorvel
