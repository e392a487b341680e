#pragma once
// One-time tokens of the task pages. Every app page shares the task pages'
// origin and any site may navigate the user's web view to a task page, so a
// page and its payload route act only on a token that a bound operation of
// the program handed out: random, short-lived, for one kind of task and one
// subject (an app, an app and its backup, a staged archive), used once.
//
// The operation that hands a token out and the route that takes it may run in
// different processes of the data root (an app window's and the port
// owner's), so tokens are kept in the data root, as files named by their
// digest: the token itself is never written down, and taking one is the one
// unlink that succeeds.
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

enum class TaskKind {
  Backup,
  Restore,
  SafetyBackup,  // the copy a restore page saves of the databases it is about to replace
  GeneralBackup,
  GeneralRestore,
};

inline constexpr std::chrono::seconds kTaskTokenLife{600};
inline constexpr std::string_view kTaskTokenRefusedText = "tarefa não autorizada";
// The header a page sends its token in (a page of another site cannot set it
// without a preflight that the server never grants), and the one the restore
// data route hands the safety copy's token back in.
inline constexpr std::string_view kTaskTokenHeader = "X-Quorvel-Task-Token";

// A fresh token for one run of that task.
Result<std::string> issueTaskToken(TaskKind kind, std::string_view subject,
                                   std::chrono::seconds life = kTaskTokenLife);
// Whether the token is live for one of the kinds and the subject (a page
// shown for it); the kind it was issued for.
Result<TaskKind> checkTaskToken(std::string_view token, std::initializer_list<TaskKind> kinds,
                                std::string_view subject);
// The same, and the token is used up: a second take is refused.
Result<TaskKind> takeTaskToken(std::string_view token, std::initializer_list<TaskKind> kinds,
                               std::string_view subject);

// The subject of a restore's token: the app and the archive the page was opened for.
std::string restoreTaskSubject(std::string_view appID, std::string_view fileName);

}  // namespace quorvel
