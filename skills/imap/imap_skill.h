#pragma once
// The "imap" skill: an app page reads one mailbox account on an IMAP server
// that it names in each request (folders and message listing). Every job
// opens its own connection, logs in, does one action and logs out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "skills/imap/imap_client.h"
#include "core/skill/skill_request.h"
#include "core/skill/skill_route.h"

namespace quorvel {

class Executor;

struct NormalizedImapRequest {
  std::string host;
  std::string user;  // user, else email
  std::string password;
  int port = 993;
  std::string mailbox;     // "INBOX" when blank
  std::string folderUUID;  // lower case
  std::string action;
  int limit = 20;  // 1 to 100
  int64_t offset = 0;
  uint32_t uid = 0;
  std::vector<uint32_t> uids;  // uid then uids, no zeros or repeats, ascending
  uint32_t uidGreaterThan = 0;
  uint32_t uidLessThan = 0;
  std::string subjectContains;
  std::string fromContains;
  std::string targetDir;  // for the saving actions: the absolute folder they save into
  std::vector<std::string> attachmentNames;
  std::vector<std::string> cidValues;
};

// The JSON body of a submission, as the lenient decoder fills it.
struct ImapSkillRequest {
  std::string host, user, email, password;
  int64_t port = 0;
  std::string mailbox, folderUUID, action;
  int64_t limit = 0, offset = 0;
  uint32_t uid = 0;
  std::vector<uint32_t> uids;
  uint32_t uidGt = 0, uidLt = 0;
  std::string subject, from, targetDir;
  std::vector<std::string> attachmentNames, cidValues;

  // The first failing check, with the text shown to the page.
  Result<NormalizedImapRequest> normalize() const;
};

Result<ImapSkillRequest> decodeIMAPRequest(const LenientObject& body);

// Trimmed, blanks dropped, repeats in any letter case dropped (first kept).
std::vector<std::string> normalizeStringList(const std::vector<std::string>& items);
// Lower case by Unicode letters (ASCII only when the text is not UTF-8).
std::string lowerUnicode(std::string_view text);

// One connection attempt: "tcp4", "tcp6" or "tcp" and "address:port".
struct ImapDialAddress {
  std::string network;
  std::string addr;
};
// IPv4 (mapped ones too) before IPv6, each family by its text; repeats and
// blanks dropped; the host itself ("tcp") when nothing is left.
std::vector<ImapDialAddress> orderImapDialAddresses(std::string_view host, int port,
                                                    const std::vector<std::string>& addresses);

struct ImapConnectOptions {
  // Where to connect instead of the request's host (tests play other hosts
  // on loopback); the request's host still names the certificate and decides
  // the plain-login rule.
  std::string connectHost;
  // The port actually dialled for a requested one (tests play 143 and 993
  // on free ports); absent: the port itself.
  std::map<int, int> ports;
  std::chrono::milliseconds resolveTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds greetingTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds commandTimeout{std::chrono::seconds(30)};
  Executor* lookups = nullptr;  // where names are looked up; null: a thread of its own
};

// A logged-in client, or the error of the connection, TLS or login.
Result<std::unique_ptr<ImapClient>> dialIMAPClient(const NormalizedImapRequest& request,
                                                   const ImapConnectOptions& options = {});

// Folder id: SHA-1 of "host|login|folder" shaped as a version-5 UUID text.
std::string stableIMAPFolderUUID(std::string_view host, std::string_view login, std::string_view folder);
bool hasIMAPMailboxAttribute(const std::vector<std::string>& attributes, std::string_view attribute);
std::vector<std::string> formatIMAPAddresses(const std::vector<ImapAddress>& addresses);
OrderedJson imapStringList(const std::vector<std::string>& items);
// \Seen, \Deleted, ... in any letter case.
bool hasIMAPFlag(const ImapFetchedMessage& message, std::string_view flag);
// FETCH (UID FETCH when byUid) of a message set; nothing for an empty set.
Result<std::vector<ImapFetchedMessage>> fetchIMAPMessages(ImapClient& client, std::string_view set, bool byUid,
                                                          bool withBody);
void sortIMAPFetchedMessagesNewestFirst(std::vector<ImapFetchedMessage>& messages);
bool imapMessageMatchesListRequest(const ImapFetchedMessage& message, const NormalizedImapRequest& request);

Result<OrderedJson> listIMAPFolders(ImapClient& client, const NormalizedImapRequest& request);
Result<std::string> resolveIMAPMailbox(ImapClient& client, const NormalizedImapRequest& request);
Result<OrderedJson> listIMAPMessages(ImapClient& client, const std::string& mailbox,
                                     const NormalizedImapRequest& request);

struct ImapRunOutcome {
  std::string message;
  OrderedJson result;  // the action's object with the connection keys
};

// Connects, runs the action and logs out.
Result<ImapRunOutcome> runIMAPSkill(const NormalizedImapRequest& request, const ImapConnectOptions& options = {});
// The operation on the executor, waited for up to `limit` (it runs on to its
// own bounded end); an exception inside it becomes an error of its own.
Result<ImapRunOutcome> runIMAPSkillWithTimeout(Executor& executor, std::chrono::milliseconds limit,
                                               std::function<Result<ImapRunOutcome>()> operation);

// The "imap" entry of the skill route table.
SkillRoute imapRoute();

}  // namespace quorvel
