/*
 * Keeps one JSON file with the process id and address of the AI window. Reading tells a state that
 * is absent or unusable (none) from a file that is malformed (an error), and clearing relies on
 * that reading to decide whether the file belongs to the closing window.
 */
#include "core/launch/ai_window_state.h"

#include <system_error>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/json.h"
#include "base/paths.h"

namespace quorvel {

namespace fs = std::filesystem;

fs::path aiWindowStatePath() { return productSysDir() / "ai-window.json"; }

Result<std::optional<AIWindowState>> readAIWindowState() {
  auto path = aiWindowStatePath();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and reaches
  // readFile. A status that cannot be determined gives none.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<AIWindowState>();
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto doc = parseJson(*text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return std::optional<AIWindowState>();
  if (!doc->is_object()) return fail("ai-window.json: o conteúdo não é um objeto JSON");
  AIWindowState state;
  // A missing or null pid stays 0 and ends as none below; a pid of another type, such as "12" or
  // 12.5, is an error.
  if (auto it = doc->find("pid"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("ai-window.json: pid inválido");
    state.pid = it->get<long long>();
  }
  if (auto it = doc->find("url"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return fail("ai-window.json: url inválida");
    state.url = it->get<std::string>();
  }
  if (state.pid <= 0 || trimSpace(state.url).empty()) return std::optional<AIWindowState>();
  return std::optional<AIWindowState>(std::move(state));
}

Status writeAIWindowState(long long pid, std::string_view url) {
  OrderedJson doc;
  doc["pid"] = pid;
  doc["url"] = std::string(trimSpace(url));
  return writeFileAtomic(aiWindowStatePath(), dumpJson(doc), 0644);
}

Status clearAIWindowState(long long pid) {
  auto state = readAIWindowState();
  // A file that cannot be read or parsed is left in place, and the call still succeeds.
  if (!state || !*state) return ok();
  // If window 100 closes after window 200 has written its state, the file names 200 and stays.
  if (pid > 0 && (*state)->pid != pid) return ok();
  std::error_code ec;
  fs::remove(aiWindowStatePath(), ec);
  // A file that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail("remove " + aiWindowStatePath().string() + ": " + ec.message());
  return ok();
}

}  // namespace quorvel
