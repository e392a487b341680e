#pragma once
// Reads IMAP server responses (RFC 3501): tagged and untagged lines,
// continuation requests, atoms, numbers, quoted strings, literals {n},
// parenthesised lists and NIL. Everything a server sends is bounded: the text
// of one response outside its literals, each literal, and the nesting depth,
// so a hostile server cannot grow memory without end.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_message.h"

namespace quorvel {

// A literal written to a file instead of memory (see ImapResponseReader::spillLiterals).
struct ImapLiteralFile {
  UniqueFd fd;
  uint64_t size = 0;
};

struct ImapValue {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Nil;
  std::string text;  // atom or string
  std::vector<ImapValue> items;
  std::shared_ptr<ImapLiteralFile> file = {};  // a spilled literal: its bytes, text then empty

  bool isAtom(std::string_view word) const;  // any letter case
  bool isList() const { return kind == Kind::List; }
  bool isNil() const { return kind == Kind::Nil; }
  // An atom or string; NIL as "".
  std::string_view str() const { return text; }
  std::optional<uint32_t> number() const;
};

struct ImapResponse {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;                // tagged responses only
  std::optional<uint32_t> number; // "* 12 FETCH ...", "* 3 EXISTS"
  std::string name;               // OK, NO, BAD, BYE, PREAUTH, CAPABILITY, LIST, FETCH, ... upper case
  // Status responses (OK/NO/BAD/BYE/PREAUTH) and continuations: the optional
  // [code] and the human text.
  std::string code;       // "CAPABILITY IMAP4rev1 ..." without the brackets
  std::string text;
  std::vector<ImapValue> values;  // data after the name (LIST, FETCH, SEARCH, ...)

  bool isStatus() const;
};

struct ImapReaderLimits {
  size_t maxLineBytes = 1 << 20;      // one response outside its literals
  size_t maxLiteralBytes = 64 << 20;  // one literal
  size_t maxDepth = 32;               // nested lists
};

class ImapResponseReader {
 public:
  // Some bytes (at least one) or 0 at the end of the stream.
  using Source = std::function<Result<size_t>(char*, size_t)>;

  explicit ImapResponseReader(Source source, ImapReaderLimits limits = {});

  Result<ImapResponse> next();
  void setLimits(const ImapReaderLimits& limits) { limits_ = limits; }
  // Literals longer than `above` bytes go into a file that `create` opens
  // (read-write, empty), so that a whole message is never held in memory.
  // They stay bounded by maxLiteralBytes. A null `create` keeps them all in memory.
  using SpillFile = std::function<Result<UniqueFd>()>;
  void spillLiterals(size_t above, SpillFile create) {
    spillAbove_ = above;
    spillFile_ = std::move(create);
  }
  const ImapReaderLimits& limits() const { return limits_; }
  // Bytes already read past the last response (they belong to the plain
  // link and must be empty before STARTTLS).
  bool hasBuffered() const { return pos_ < buffer_.size(); }

 private:
  Result<char> peek();
  Result<char> get();
  Status expect(char c);
  Status fill();
  Result<std::string> atom();
  Result<std::string> restOfLine();
  Result<ImapValue> value(size_t depth);
  Result<std::string> quoted();
  Result<uint64_t> literalSize();
  Result<std::string> literal(size_t size);
  Result<std::shared_ptr<ImapLiteralFile>> spilledLiteral(size_t size);
  Status countLine(size_t n);

  Source source_;
  ImapReaderLimits limits_;
  std::string buffer_;
  size_t pos_ = 0;
  size_t lineBytes_ = 0;
  size_t spillAbove_ = 0;
  SpillFile spillFile_;
};

// Parses one response from a complete text (tests and the fuzz target).
Result<ImapResponse> parseImapResponse(std::string_view text, ImapReaderLimits limits = {});

// A quoted string for a command, or a literal-free refusal: CR, LF and NUL
// cannot travel in a quoted string.
Result<std::string> imapQuote(std::string_view text);

}  // namespace quorvel
