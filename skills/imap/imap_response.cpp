/*
 * Turns the byte stream of an IMAP server into structured responses and quotes strings for the
 * other direction. One call of next() reads one response: the first characters decide between
 * continuation, tagged and untagged, and the remainder is taken either as status text or as
 * values, which are parsed recursively. The scanning methods share one buffer with a read
 * position, and a byte count that next() resets and that bounds the response. Literal contents
 * stay outside that count and have a limit of their own. Nothing skips ahead after a failure, so
 * the read position may then be in the middle of a response.
 */
#include "skills/imap/imap_response.h"
#include "base/descriptor.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvel {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Maps ASCII letters only and ignores the locale, so bytes of UTF-8 sequences pass through
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// These characters end an atom without belonging to it. A ']' is not among them, because atom()
// consumes bracketed sections itself.
bool endsAtom(char c) { return c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' || c == '{'; }

Error malformed(std::string_view what) { return Error(fmt::format("imap: resposta malformada do servidor ({})", what), ErrorKind::Invalid); }

}  // namespace

// The kind is checked as well, so a quoted string or literal with the same letters does not match.
bool ImapValue::isAtom(std::string_view word) const { return kind == Kind::Atom && equalsNoCase(text, word); }

// Accepts plain decimal digits that fit 32 bits. The cap of ten digits keeps the 64-bit sum from
// overflowing before the range check: "4294967295" is returned, "4294967296" gives no number, and
// neither does a sign or an empty text.
std::optional<uint32_t> ImapValue::number() const {
  if (kind != Kind::Atom || text.empty() || text.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// Compares exact upper case; next() has already folded the name when it asks.
bool ImapResponse::isStatus() const {
  return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

ImapResponseReader::ImapResponseReader(Source source, ImapReaderLimits limits)
    : source_(std::move(source)), limits_(limits) {}

// Makes one call to the source and appends what it delivers, which may be less than a chunk.
// Consumed bytes are dropped only once all of them are used up. The resize can move the buffer, so
// pointers into it must not be kept across this call. Zero bytes from the source mean the
// connection has closed.
Status ImapResponseReader::fill() {
  if (pos_ >= buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  auto n = source_(buffer_.data() + old, kReadChunk);
  if (!n) {
    buffer_.resize(old);
    return fail(n.error());
  }
  buffer_.resize(old + *n);
  if (*n == 0) return fail("imap: conexão fechada pelo servidor", ErrorKind::Closed);
  return {};
}

// The total runs over the whole response and not just one physical line, since a literal in the
// middle does not reset it.
Status ImapResponseReader::countLine(size_t n) {
  lineBytes_ += n;
  if (lineBytes_ > limits_.maxLineBytes)
    return fail(fmt::format("imap: resposta do servidor maior que o limite de {} bytes", limits_.maxLineBytes),
                ErrorKind::Invalid);
  return {};
}

// Looks at the next byte without consuming or counting it. The source is asked only when the
// buffer is empty, so the reader does not wait for data beyond the end of a response.
Result<char> ImapResponseReader::peek() {
  if (pos_ >= buffer_.size())
    if (auto s = fill(); !s) return fail(s.error());
  return buffer_[pos_];
}

Result<char> ImapResponseReader::get() {
  auto c = peek();
  if (!c) return c;
  ++pos_;
  if (auto s = countLine(1); !s) return fail(s.error());
  return c;
}

Status ImapResponseReader::expect(char want) {
  auto c = get();
  if (!c) return fail(c.error());
  if (*c != want) return fail(malformed(fmt::format("esperado '{}'", want == '\n' ? "\\n" : std::string(1, want))));
  return {};
}

// Stops in front of the delimiter and leaves it for the caller. An empty result is an error, which
// also keeps loops that collect values from spinning on a character no value can start with.
Result<std::string> ImapResponseReader::atom() {
  std::string out;
  while (true) {
    auto c = peek();
    if (!c) return fail(c.error());
    if (*c == '[') {
      // A section such as BODY[HEADER.FIELDS (DATE)] holds blanks and parens.
      while (true) {
        auto d = get();
        if (!d) return fail(d.error());
        if (*d == '\r' || *d == '\n') return fail(malformed("colchete não fechado"));
        out += *d;
        if (*d == ']') break;
      }
      // The atom goes on after the bracket, so "BODY[TEXT]<0>" comes out as one item.
      continue;
    }
    if (endsAtom(*c) || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) break;
    out += *c;
    ++pos_;
    if (auto s = countLine(1); !s) return fail(s.error());
  }
  if (out.empty()) return fail(malformed("item vazio"));
  return out;
}

Result<std::string> ImapResponseReader::restOfLine() {
  std::string out;
  while (true) {
    // Scan the buffered bytes in one go: status texts may be long.
    if (pos_ >= buffer_.size())
      if (auto s = fill(); !s) return fail(s.error());
    const char* begin = buffer_.data() + pos_;
    const char* end = buffer_.data() + buffer_.size();
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
    size_t take = lf ? static_cast<size_t>(lf - begin) + 1 : static_cast<size_t>(end - begin);
    // Counted before the append, so an endless line fails at the limit instead of growing the
    // string.
    if (auto s = countLine(take); !s) return fail(s.error());
    out.append(begin, lf ? take - 1 : take);
    pos_ += take;
    if (lf) break;
  }
  // The CR is removed only here because it and the LF may arrive in different chunks.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

Result<std::string> ImapResponseReader::quoted() {
  if (auto s = expect('"'); !s) return fail(s.error());
  std::string out;
  while (true) {
    auto c = get();
    if (!c) return fail(c.error());
    if (*c == '"') return out;
    if (*c == '\r' || *c == '\n') return fail(malformed("texto entre aspas sem fim"));
    // The character after a backslash is taken literally, so an escaped quote does not end the
    // string.
    if (*c == '\\') {
      c = get();
      if (!c) return fail(c.error());
      if (*c == '\r' || *c == '\n') return fail(malformed("texto entre aspas sem fim"));
    }
    out += *c;
  }
}

Result<uint64_t> ImapResponseReader::literalSize() {
  if (auto s = expect('{'); !s) return fail(s.error());
  uint64_t n = 0;
  size_t digits = 0;
  while (true) {
    auto c = get();
    if (!c) return fail(c.error());
    if (*c == '}') break;
    // Twelve digits stay far below the 64-bit range, so the sum cannot wrap before it is compared
    // with the limit.
    if (*c < '0' || *c > '9' || ++digits > 12) return fail(malformed("tamanho de literal"));
    n = n * 10 + static_cast<uint64_t>(*c - '0');
  }
  if (digits == 0) return fail(malformed("tamanho de literal"));
  // The CR is optional. Ignoring the result of get() loses nothing: the byte is already buffered,
  // and a count above the limit makes the expect() below fail too.
  if (auto c = peek(); c && *c == '\r') (void)get();
  if (auto s = expect('\n'); !s) return fail(s.error());
  if (n > limits_.maxLiteralBytes)
    return fail(fmt::format("imap: literal de {} bytes maior que o limite de {} bytes", n, limits_.maxLiteralBytes),
                ErrorKind::Invalid);
  return n;
}

// The whole size is allocated up front, which is bounded because literalSize() has checked it
// against the limit.
Result<std::string> ImapResponseReader::literal(size_t size) {
  // Straight into the value: the bytes are copied once from the buffer or
  // read from the stream into their final place.
  std::string out;
  out.resize(size);
  size_t have = std::min(out.size(), buffer_.size() - pos_);
  std::memcpy(out.data(), buffer_.data() + pos_, have);
  pos_ += have;
  // Reached only with the buffer drained, so reading past it keeps the bytes in order. With 3000
  // of 100000 bytes buffered, the source is asked for at most the remaining 97000, and what
  // follows the literal stays unread.
  while (have < out.size()) {
    auto got = source_(out.data() + have, out.size() - have);
    if (!got) return fail(got.error());
    if (*got == 0) return fail("imap: conexão fechada pelo servidor", ErrorKind::Closed);
    have += *got;
  }
  return out;
}

// Does the same as literal() but writes to a file, holding at most one chunk of extra memory
// whatever the size.
Result<std::shared_ptr<ImapLiteralFile>> ImapResponseReader::spilledLiteral(size_t size) {
  auto fd = spillFile_();
  if (!fd) return fail(fd.error());
  auto file = std::make_shared<ImapLiteralFile>(ImapLiteralFile{std::move(*fd), size});
  auto put = [&](const char* data, size_t n) -> Status {
    if (const int code = writeAll(file->fd.get(), std::string_view(data, n)); code != 0)
      return fail(fmt::format("imap: gravação da mensagem em arquivo temporário: {}", std::strerror(code)));
    return {};
  };
  size_t have = std::min(size, buffer_.size() - pos_);
  if (auto s = put(buffer_.data() + pos_, have); !s) return fail(s.error());
  pos_ += have;
  std::string chunk(std::min(size - have, kReadChunk), '\0');
  while (have < size) {
    // The request is capped at what the literal still lacks; anything more would swallow the rest
    // of the response.
    auto got = source_(chunk.data(), std::min(chunk.size(), size - have));
    if (!got) return fail(got.error());
    if (*got == 0) return fail("imap: conexão fechada pelo servidor", ErrorKind::Closed);
    if (auto s = put(chunk.data(), *got); !s) return fail(s.error());
    have += *got;
  }
  return file;
}

Result<ImapValue> ImapResponseReader::value(size_t depth) {
  auto c = peek();
  if (!c) return fail(c.error());
  ImapValue v;
  if (*c == '(') {
    // Bounds the recursion and so the stack. Top-level values have depth 0, so a limit of 2
    // accepts "((a))" and refuses "(((a)))".
    if (depth >= limits_.maxDepth) return fail(malformed("listas aninhadas demais"));
    (void)get();
    v.kind = ImapValue::Kind::List;
    while (true) {
      auto d = peek();
      if (!d) return fail(d.error());
      if (*d == ' ') {
        (void)get();
        continue;
      }
      if (*d == ')') {
        if (auto s = get(); !s) return fail(s.error());
        return v;
      }
      if (*d == '\r' || *d == '\n') return fail(malformed("lista não fechada"));
      auto item = value(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
    }
  }
  if (*c == '"') {
    auto s = quoted();
    if (!s) return fail(s.error());
    v.kind = ImapValue::Kind::String;
    v.text = std::move(*s);
    return v;
  }
  if (*c == '{') {
    auto size = literalSize();
    if (!size) return fail(size.error());
    v.kind = ImapValue::Kind::String;
    if (spillFile_ && *size > spillAbove_) {
      auto file = spilledLiteral(static_cast<size_t>(*size));
      if (!file) return fail(file.error());
      // The text stays empty here, so a user of the value has to look at the file as well.
      v.file = std::move(*file);
      return v;
    }
    auto s = literal(static_cast<size_t>(*size));
    if (!s) return fail(s.error());
    v.text = std::move(*s);
    return v;
  }
  auto a = atom();
  if (!a) return fail(a.error());
  // An unquoted NIL yields the value as default-constructed. A quoted "NIL" has already returned
  // above as a string, and "()" as a list without items.
  if (equalsNoCase(*a, "NIL")) return v;
  v.kind = ImapValue::Kind::Atom;
  v.text = std::move(*a);
  return v;
}

Result<ImapResponse> ImapResponseReader::next() {
  lineBytes_ = 0;
  ImapResponse r;
  auto first = peek();
  if (!first) return fail(first.error());

  // Splits what follows a status name or '+': "OK [READ-ONLY] done" gives the code "READ-ONLY" and
  // the text "done". Without a bracket the code stays empty and everything is text.
  auto statusText = [&]() -> Status {
    auto c = peek();
    if (!c) return fail(c.error());
    if (*c == ' ') {
      (void)get();
      c = peek();
      if (!c) return fail(c.error());
    }
    if (*c == '[') {
      (void)get();
      while (true) {
        auto d = get();
        if (!d) return fail(d.error());
        if (*d == ']') break;
        if (*d == '\r' || *d == '\n') return fail(malformed("código de resposta não fechado"));
        r.code += *d;
      }
      if (auto e = peek(); e && *e == ' ') (void)get();
    }
    auto text = restOfLine();
    if (!text) return fail(text.error());
    r.text = std::move(*text);
    return {};
  };

  if (*first == '+') {
    (void)get();
    r.kind = ImapResponse::Kind::Continuation;
    if (auto s = statusText(); !s) return fail(s.error());
    return r;
  }

  auto word = atom();
  if (!word) return fail(word.error());
  if (*word == "*") {
    r.kind = ImapResponse::Kind::Untagged;
  } else {
    r.kind = ImapResponse::Kind::Tagged;
    r.tag = std::move(*word);
  }
  if (auto s = expect(' '); !s) return fail(s.error());
  auto name = atom();
  if (!name) return fail(name.error());
  // Borrows the digit and range checks of number(). In "* 23 EXISTS" the first word becomes the
  // number and the next one the name.
  ImapValue probe{ImapValue::Kind::Atom, *name, {}};
  if (r.kind == ImapResponse::Kind::Untagged && probe.number()) {
    r.number = probe.number();
    if (auto s = expect(' '); !s) return fail(s.error());
    name = atom();
    if (!name) return fail(name.error());
  }
  r.name = upperCase(*name);
  if (r.isStatus()) {
    if (auto s = statusText(); !s) return fail(s.error());
    return r;
  }
  // A tagged line ends a command, so only a status may follow the tag; data is accepted on
  // untagged lines alone.
  if (r.kind == ImapResponse::Kind::Tagged) return fail(malformed("estado de resposta desconhecido"));
  while (true) {
    auto c = peek();
    if (!c) return fail(c.error());
    if (*c == ' ') {
      (void)get();
      continue;
    }
    // A bare LF is accepted as the end of the response just like CR LF.
    if (*c == '\r') {
      (void)get();
      if (auto s = expect('\n'); !s) return fail(s.error());
      return r;
    }
    if (*c == '\n') {
      (void)get();
      return r;
    }
    auto v = value(0);
    if (!v) return fail(v.error());
    r.values.push_back(std::move(*v));
  }
}

// Parses only the first response in the text and ignores what follows. A text that breaks off
// early fails as a closed connection, because the source then delivers zero bytes.
Result<ImapResponse> parseImapResponse(std::string_view text, ImapReaderLimits limits) {
  // Held on the heap so that copies of the lambda advance one common position.
  auto offset = std::make_shared<size_t>(0);
  ImapResponseReader reader(
      [text, offset](char* out, size_t size) -> Result<size_t> {
        size_t n = std::min(size, text.size() - *offset);
        std::memcpy(out, text.data() + *offset, n);
        *offset += n;
        return n;
      },
      limits);
  return reader.next();
}

// Returns the text with its surrounding quotes; an empty text becomes a pair of quotes.
Result<std::string> imapQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Refused because a quoted string cannot carry these characters, and a line break would end
    // the command early and let the rest be read as another one.
    if (c == '\r' || c == '\n' || c == '\0') return fail("imap: texto com quebra de linha não pode ser enviado", ErrorKind::Invalid);
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quorvel
