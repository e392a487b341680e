/*
 * Reads one mailbox with a single cursor, in two attempts. The first takes the whole text as a
 * bare address; when that fails or leaves text over, the cursor goes back to 0 and the text is
 * read as a display name, then '<', an address and '>'. A parsing step that fails leaves the
 * cursor wherever it stopped, hence the reset between the attempts. Comments are dropped and
 * quoted strings unescaped, so the result is rebuilt rather than cut from the input.
 */
#include "skills/mail/mail_address.h"

#include <cstring>

#include "base/identifier.h"

namespace quorvel {
namespace {

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in names and addresses (RFC 6532)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL of its list, so without the test for 0 a NUL byte
  // would count as an allowed character.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // The last character is known not to be a dot, so s[i + 1] stays in range here.
      if (s[i + 1] == '.') return false;
    } else if (!isAtext(c)) {
      return false;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool atEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  void reset(size_t pos) { pos_ = pos; }

  bool consume(char c) {
    if (atEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // White space and (possibly nested) comments.
  bool skipCFWS() {
    while (!atEnd()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '(') {
        if (!skipComment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // Blanks and comments are accepted before the local part and after the domain, not around the
  // '@': "a @b" fails because the atom ends at the blank.
  Result<std::string> addrSpec() {
    if (!skipCFWS()) return fail("mail: comentário não fechado");
    std::string local;
    bool quoted = false;
    if (!atEnd() && s_[pos_] == '"') {
      auto q = quotedString();
      if (!q) return fail(q.error());
      local = *q;
      quoted = true;
    } else {
      auto a = dotAtom();
      if (!a) return fail(a.error());
      local = *a;
    }
    if (!consume('@')) return fail("mail: falta @ no endereço");
    std::string domain;
    if (!atEnd() && s_[pos_] == '[') {
      size_t start = pos_++;
      while (!atEnd() && s_[pos_] != ']') {
        char c = s_[pos_];
        if (c == '[' || c == '\\' || c == ' ' || c == '\t') return fail("mail: domínio literal inválido");
        ++pos_;
      }
      if (!consume(']')) return fail("mail: domínio literal não fechado");
      domain = std::string(s_.substr(start, pos_ - start));
    } else {
      auto d = dotAtom();
      if (!d) return fail(d.error());
      domain = *d;
    }
    if (!skipCFWS()) return fail("mail: comentário não fechado");
    // Quotes come back only where the local part needs them: "a.b"@c becomes a.b@c, while "a b"@c
    // keeps them.
    if (quoted && !isDotAtom(local)) local = quote(local);
    if (local.empty()) return fail("mail: endereço sem parte local");
    return local + "@" + domain;
  }

  // Words of a display name joined by one blank; "." is allowed between
  // them as old mailers write "J. Silva".
  Result<std::string> phrase() {
    std::string out;
    while (true) {
      if (!skipCFWS()) return fail("mail: comentário não fechado");
      if (atEnd()) break;
      std::string word;
      if (s_[pos_] == '"') {
        auto q = quotedString();
        if (!q) return fail(q.error());
        word = *q;
      } else {
        size_t start = pos_;
        while (!atEnd() && (isAtext(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) ++pos_;
        // Anything that cannot begin a word, such as '<' or '@', ends the phrase without an error
        // and is left to the caller. A text that starts with '<' thus gives an empty name.
        if (pos_ == start) break;
        word = std::string(s_.substr(start, pos_ - start));
      }
      if (!out.empty()) out += ' ';
      out += word;
    }
    return out;
  }

 private:
  // Called with the cursor on the opening parenthesis. In "(a(b)c)" the depth goes 1, 2, 1, 0 and
  // the comment ends there; an escaped parenthesis is passed over uncounted.
  bool skipComment() {
    int depth = 0;
    while (!atEnd()) {
      char c = s_[pos_++];
      if (c == '\\') {
        if (atEnd()) return false;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  Result<std::string> dotAtom() {
    size_t start = pos_;
    while (!atEnd() && (isAtext(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) ++pos_;
    std::string_view atom = s_.substr(start, pos_ - start);
    if (!isDotAtom(atom)) return fail("mail: átomo inválido no endereço");
    return std::string(atom);
  }

  Result<std::string> quotedString() {
    ++pos_;  // opening quote
    std::string out;
    while (!atEnd()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (atEnd()) break;
        c = s_[pos_++];
      }
      out += c;
    }
    return fail("mail: aspas não fechadas");
  }

  static std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Mailbox> parseMailbox(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return fail("mail: endereço vazio");
  // Done before any parsing, so a control character is refused even inside a comment or behind a
  // backslash in a quoted string.
  for (char c : s)
    if (isControl(static_cast<unsigned char>(c))) return fail("mail: caractere de controle no endereço");

  Parser p(s);
  // Being at the end matters: in "a@b c@d" the address a@b parses, but the rest forces the second
  // reading, where the phrase stops at the first '@' and the missing '<' is an error.
  if (auto addr = p.addrSpec(); addr && p.atEnd()) return Mailbox{"", *addr};

  p.reset(0);
  auto name = p.phrase();
  if (!name) return fail(name.error());
  if (!p.consume('<')) return fail("mail: endereço inválido");
  auto addr = p.addrSpec();
  if (!addr) return fail(addr.error());
  if (!p.consume('>')) return fail("mail: falta > no endereço");
  if (!p.skipCFWS() || !p.atEnd()) return fail("mail: texto depois do endereço");
  return Mailbox{*name, *addr};
}

}  // namespace quorvel
