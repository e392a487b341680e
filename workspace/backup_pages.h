#pragma once
// The backup and restore task pages of the local server and their two payload
// routes. The pages run in the apps' own origin, the only one that can read
// and write the apps' IndexedDB databases, and report to the window around
// them with a "quorvel-task" message.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/local_app_server.h"
#include "workspace/backups.h"

namespace quorvel {

// The largest export the backup page may post.
inline constexpr std::size_t kBackupPayloadLimit = 200u << 20;

// A task page: its title, heading and first status (as text) above the
// script, which gets show(text, tone), tell(message) and answerText(response).
std::string taskPageHtml(std::string_view title, std::string_view heading, std::string_view firstStatus,
                         std::string_view script);

// How long a restore page waits for an app window that holds a database open.
inline constexpr int kRestoreBlockedLimitMs = 20000;

// The filled pages; `databaseNames` empty gives null in the page.
// `token` is the page's task token, which its requests carry.
std::string backupPageHtml(std::string_view appID, const std::vector<std::string>& databaseNames,
                           std::string_view token);
std::string restorePageHtml(std::string_view appID, std::string_view fileName,
                            const std::vector<std::string>& databaseNames, std::string_view token,
                            int blockedLimitMs = kRestoreBlockedLimitMs);
// kRestoreBlockedLimitMs, or the milliseconds in QUORVEL_RESTORE_BLOCKED_LIMIT_MS
// (tests that wait the limit out set a short one); anything but a whole number
// from 1 up to thirty times the default keeps the default.
int restoreBlockedLimitMs();
// The script line that gives a page its task token.
std::string taskTokenScript(std::string_view token);

// The first JSON value of the text, as written (blanks around it left out);
// the decoder's error for an empty or malformed one.
Result<std::string_view> firstJsonValue(std::string_view text);

// Whether a payload route takes the request: no Origin (the window), the
// server's own origin or the front end's; a page of another site may not.
bool backupOriginAllowed(const HttpRequest& req);
// A task page, framed only by the program's own windows and the server's pages.
void serveTaskPage(HttpExchange& ex, std::string html);

// "/__quorvel__/backup/", "/__quorvel__/restore/", "/__quorvel__/api/backup/"
// and "/__quorvel__/api/restore-data/".
std::vector<ServerRoute> backupTaskRoutes(std::shared_ptr<BackupOperations> operations);

}  // namespace quorvel
