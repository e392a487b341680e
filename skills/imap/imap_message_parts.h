#pragma once
// Takes a whole RFC 5322 message apart into what the IMAP skill shows of it:
// its plain-text and HTML bodies (UTF-8, transfer encodings undone), its
// attachments and its inline parts. Malformed parts are skipped rather than
// failing the message; sizes, nesting and part counts are bounded so that a
// crafted message cannot exhaust memory or the stack.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_message.h"

namespace quorvel {

// The decoded bytes of one part. They are read from the message when asked
// for, so that an attachment of tens of megabytes is never held in memory
// beside the message it came in.
class ImapPartContent {
 public:
  virtual ~ImapPartContent() = default;
  // The number of decoded bytes. Like the rest of a parsed message, a content
  // belongs to one thread at a time.
  virtual size_t size() const = 0;
  // Hands the decoded bytes to `sink` in pieces; an error of the sink ends it.
  virtual Status write(const std::function<Status(std::string_view)>& sink) const = 0;
  // All of them at once.
  std::string bytes() const;
};

struct ImapMessagePart {
  std::string fileName;     // as the part declares it, decoded; may be empty
  std::string contentType;  // "type/subtype" without parameters
  std::string contentId;    // the header's value as declared (brackets kept)
  // Shared by the two lists when a part is in both; never null.
  std::shared_ptr<const ImapPartContent> content;
};

struct ImapParsedMessage {
  std::string text;
  std::string html;
  std::vector<ImapMessagePart> attachments;  // level by level
  std::vector<ImapMessagePart> inlineParts;  // level by level
};

struct ImapMimeLimits {
  size_t maxMessageBytes = 64 << 20;  // matches the largest literal the response reader takes
  size_t maxDepth = 32;               // multipart nesting below the message
  size_t maxParts = 1000;             // parts examined; later ones are ignored
  size_t maxContainers = 1000;        // multipart/message headers a message may declare
  size_t maxDelimiterLines = 20000;   // lines that may open a part
  size_t maxHeaderLines = 50000;      // header lines over all parts
};

inline constexpr std::string_view kImapNoBody = "a mensagem IMAP não possui corpo disponível";

// Parses the message's bytes. Fails only on an empty, oversized or unreadable
// message; parts GMime cannot make sense of are left out. The parts' contents
// keep the bytes alive and read them when asked.
Result<ImapParsedMessage> parseImapMessage(std::string raw, const ImapMimeLimits& limits = {});
// The same for a message in a file of `size` bytes (read from its start): the
// parts' contents read the file, which stays open as long as one of them lives.
Result<ImapParsedMessage> parseImapMessageFile(UniqueFd file, uint64_t size, const ImapMimeLimits& limits = {});

// The readable text of an HTML document: tags dropped, script and style left
// out, block elements as line breaks, entities decoded.
std::string htmlToPlainText(std::string_view html);

}  // namespace quorvel
