#pragma once
// A small IMAP4rev1 client (RFC 3501) for the mail-reading skill: greeting,
// CAPABILITY, STARTTLS, LOGIN, LIST, STATUS, SELECT/EXAMINE, SEARCH, FETCH
// and LOGOUT, one command at a time, each bounded by a time limit from its
// start to its last answer line. Folder names are Unicode text here and
// modified UTF-7 on the wire; envelope subjects and names come RFC 2047 decoded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skills/imap/imap_response.h"
#include "skills/road/net_stream.h"

namespace quorvel {

// A moment with the zone it was written in.
struct ImapDate {
  bool set = false;
  int64_t unixSeconds = 0;
  int offsetMinutes = 0;
};

// "2026-03-05T14:07:09-03:00", "Z" for UTC; "" when unset.
std::string formatRfc3339(const ImapDate& date);
// RFC 5322 dates ("Tue, 5 Mar 2026 14:07:09 -0300 (BRT)"); unset when unreadable.
ImapDate parseMessageDate(std::string_view text);
// INTERNALDATE ("05-Mar-2026 14:07:09 -0300"); unset when unreadable.
ImapDate parseInternalDate(std::string_view text);

// Folder names on the wire (RFC 3501 5.1.3). A name that does not decode
// comes back as sent.
std::string encodeImapUtf7(std::string_view utf8);
std::string decodeImapUtf7(std::string_view wire);

// Text whose charset nothing declares: kept when it is UTF-8, else read as
// Windows-1252 (the usual charset of such mail), so that nothing of it is lost.
std::string utf8FromUnlabelled(std::string bytes);
// RFC 2047 encoded words decoded to UTF-8; raw 8-bit text as utf8FromUnlabelled.
std::string decodeHeaderWords(std::string_view text);

// Initialises GMime once for the process: g_mime_init itself may not be raced,
// so every unit that uses GMime goes through here.
void initGMimeOnce();

struct ImapAddress {
  std::string name;     // personal name
  std::string mailbox;  // local part
  std::string host;
};

struct ImapEnvelope {
  ImapDate date;
  std::string subject;
  std::vector<ImapAddress> from, sender, replyTo, to, cc, bcc;
  std::string inReplyTo, messageID;
};

struct ImapFetchedMessage {
  uint32_t seqNum = 0;
  uint32_t uid = 0;
  std::optional<ImapEnvelope> envelope;
  std::vector<std::string> flags;
  ImapDate internalDate;
  uint32_t size = 0;
  std::string raw;  // the whole message when BODY.PEEK[] was asked
  std::shared_ptr<ImapLiteralFile> rawFile;  // or there, when the client spilled it
};

// One FETCH data item list, "(UID 4 FLAGS (\Seen) ...)".
Result<ImapFetchedMessage> parseFetchItems(uint32_t seqNum, ImapValue& items);
std::optional<ImapEnvelope> parseEnvelope(const ImapValue& value);

struct ImapMailbox {
  std::string name;  // decoded
  std::string delimiter;
  std::vector<std::string> attributes;
};

struct ImapMailboxStatus {
  uint32_t messages = 0, unseen = 0, recent = 0;
};

struct ImapSelected {
  uint32_t exists = 0;
  uint32_t recent = 0;
  uint32_t uidValidity = 0;
  uint32_t uidNext = 0;
  bool readOnly = false;
};

class ImapClient {
 public:
  // Reads the greeting within `greetingTimeout` (the TLS handshake of an
  // implicit-TLS stream happens in that first read). A failure closes the stream.
  static Result<std::unique_ptr<ImapClient>> open(std::unique_ptr<NetStream> stream,
                                                  std::chrono::milliseconds greetingTimeout,
                                                  ImapReaderLimits limits = {});
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  void setCommandTimeout(std::chrono::milliseconds timeout) { commandTimeout_ = timeout; }
  // The most untagged responses one command may bring (a flood ends it).
  void setMaxUntagged(size_t n) { maxUntagged_ = n; }
  void setMaxLiteral(size_t bytes);
  void spillLiterals(size_t above, ImapResponseReader::SpillFile create) {
    reader_.spillLiterals(above, std::move(create));
  }

  // From the greeting or the last CAPABILITY answer; asks when none is known.
  Result<bool> supports(std::string_view capability);
  // Upgrades the link and forgets what was announced before it.
  Status startTls(std::string_view serverName);
  bool encrypted() const;
  // Refused without sending when the server announced LOGINDISABLED.
  Status login(std::string_view user, std::string_view password);
  Status logout();

  Result<std::vector<ImapMailbox>> list(std::string_view reference, std::string_view pattern);
  Result<ImapMailboxStatus> status(std::string_view mailbox);
  // EXAMINE when readOnly.
  Result<ImapSelected> select(std::string_view mailbox, bool readOnly);
  Result<std::vector<uint32_t>> search(std::string_view criteria, bool byUid);
  // Delivers each message as it arrives; an error of `each` ends the command
  // (the connection is then closed, since its answer was not read to the end).
  Status fetch(std::string_view set, bool byUid, bool withBody,
               const std::function<Status(ImapFetchedMessage&&)>& each);
  // STORE (UID STORE when byUid) of a flag change such as "+FLAGS.SILENT (\Deleted)".
  Status store(std::string_view set, bool byUid, std::string_view change);
  // EXPUNGE; UID EXPUNGE of the set (RFC 4315, UIDPLUS) when one is given.
  Status expunge(std::string_view uidSet = {});
  void close();

 private:
  ImapClient(std::unique_ptr<NetStream> stream, ImapReaderLimits limits);
  using Untagged = std::function<Status(ImapResponse&)>;
  // Sends one command and reads to its tagged answer; NO and BAD become the
  // server's text. `onUntagged` sees every untagged response on the way.
  Result<ImapResponse> command(std::string_view text, const Untagged& onUntagged = {});
  Status send(std::string_view line);
  void noteCapabilities(std::string_view list);
  void noteCode(const ImapResponse& r);

  std::unique_ptr<NetStream> stream_;
  ImapResponseReader reader_;
  Deadline deadline_;
  std::chrono::milliseconds commandTimeout_{std::chrono::seconds(30)};
  size_t maxUntagged_ = 200000;
  unsigned tagCounter_ = 0;
  bool capabilitiesKnown_ = false;
  std::set<std::string, std::less<>> capabilities_;
  std::string byeText_;
};

}  // namespace quorvel
