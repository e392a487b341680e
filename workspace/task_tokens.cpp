/*
 * Issues random tokens that permit one kind of task on one subject for a limited time, and later
 * checks them or uses them up. Each token has a small JSON record on disk, named by the SHA-256 of
 * the token, so the folder listing does not reveal the token itself. checkTaskToken leaves the
 * record in place and takeTaskToken removes it; both go through lookUp. Since the state is in
 * files, a token can outlive the process that issued it.
 */
#include "workspace/task_tokens.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/random_text.h"

namespace quorvel {
namespace {

// Written as hex this gives 64 characters, the exact length wellFormed demands.
constexpr std::size_t kTokenBytes = 32;

fs::path tokenDir() { return productSysDir() / "task-tokens"; }

// Wall clock time, because the expiry is stored in a file and must still make sense to a later
// process.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only the tokens this program hands out have this form; anything else is
// refused before it names a file.
bool wellFormed(std::string_view token) {
  return token.size() == kTokenBytes * 2 &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Hashes the token's hex text, not the bytes behind it. The resulting name is hex digits only, so
// it cannot lead out of the folder.
fs::path recordPath(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return tokenDir() / hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

// Expired records are dropped when a new token is issued.
void dropExpired(std::int64_t now) {
  std::error_code ec;
  for (fs::directory_iterator it(tokenDir(), ec), end; !ec && it != end; it.increment(ec)) {
    auto record = readFile(it->path());
    if (!record) continue;
    auto parsed = parseJson(*record);
    // A record that does not parse, or has no expiry and so counts as 0, is removed as well. One
    // that cannot be read is left alone.
    if (!parsed || !parsed->is_object() || parsed->value("expires", std::int64_t{0}) < now) ::unlink(it->path().c_str());
  }
}

// Indexed by the numeric value of TaskKind, so the order must follow the enum. The names are also
// written into records, and changing one invalidates tokens still in use.
constexpr std::string_view kKindNames[] = {"backup", "restore", "safety-backup", "backup-general", "restore-general"};

std::string_view nameOf(TaskKind kind) { return kKindNames[static_cast<int>(kind)]; }

Error refused() { return Error(std::string(kTaskTokenRefusedText)); }

// Every refusal returns the same error, so the caller cannot tell an unknown token from an expired
// one or one meant for another task.
Result<TaskKind> lookUp(std::string_view token, std::initializer_list<TaskKind> kinds, std::string_view subject,
                        bool take) {
  if (!wellFormed(token)) return std::unexpected(refused());
  const fs::path path = recordPath(token);
  auto record = readFile(path);
  if (!record) return std::unexpected(refused());
  auto parsed = parseJson(*record);
  if (!parsed || !parsed->is_object()) return std::unexpected(refused());
  const std::string kind = parsed->value("kind", std::string());
  // The last second still counts: with an expiry of 1000 the token passes at 1000 and is refused
  // and deleted at 1001.
  if (parsed->value("expires", std::int64_t{0}) < nowSeconds()) {
    ::unlink(path.c_str());
    return std::unexpected(refused());
  }
  // A wrong kind or subject leaves the record untouched, so a misdirected request does not use up
  // the token.
  auto found = std::find_if(kinds.begin(), kinds.end(), [&](TaskKind k) { return nameOf(k) == kind; });
  if (found == kinds.end() || parsed->value("subject", std::string()) != subject) return std::unexpected(refused());
  // Of two requests with the same token only one unlinks its record.
  if (take && ::unlink(path.c_str()) != 0) return std::unexpected(refused());
  return *found;
}

}  // namespace

Result<std::string> issueTaskToken(TaskKind kind, std::string_view subject, std::chrono::seconds life) {
  auto random = randomHex(kTokenBytes);
  if (!random) return std::unexpected(random.error());
  const std::string token = std::move(*random);
  // The folder must exist before the record is written. The token is returned only after that
  // write succeeded, so a caller never holds one without a record.
  if (auto s = makePrivateDirs(tokenDir()); !s) return std::unexpected(s.error());
  const std::int64_t now = nowSeconds();
  dropExpired(now);
  OrderedJson record{{"kind", nameOf(kind)}, {"subject", subject}, {"expires", now + life.count()}};
  if (auto s = writeFileAtomic(recordPath(token), dumpJson(record), 0600); !s) return std::unexpected(s.error());
  return token;
}

Result<TaskKind> checkTaskToken(std::string_view token, std::initializer_list<TaskKind> kinds,
                                std::string_view subject) {
  return lookUp(token, kinds, subject, false);
}

Result<TaskKind> takeTaskToken(std::string_view token, std::initializer_list<TaskKind> kinds,
                               std::string_view subject) {
  return lookUp(token, kinds, subject, true);
}

// Subjects are compared as exact text, so a token issued for "notes/a.zip" matches only that same
// pair, joined in this form.
std::string restoreTaskSubject(std::string_view appID, std::string_view fileName) {
  return std::string(appID) + "/" + std::string(fileName);
}

}  // namespace quorvel
