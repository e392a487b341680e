// The IMAP response reader: what servers send, and what broken or hostile
// ones send.
#include "skills/imap/imap_response.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace quorvel {
namespace {

TEST(ImapResponseReader, ReadsServerLines) {
  struct Case {
    std::string_view line;
    ImapResponse::Kind kind;
    std::string_view tag, name, code, text;
    // The number that stands before the name, as in "* 172 EXISTS". It is empty when there is
    // none, which is not the same as 0.
    std::optional<uint32_t> number;
    // Counts the top-level values only: the LIST line has a flag list, a delimiter and a mailbox,
    // which makes 3.
    size_t values;
  };
  using K = ImapResponse::Kind;
  // After a status word such as OK or BYE the rest is free text and is not split into values,
  // which is why an open parenthesis there does no harm. Status words come out in capitals, so
  // "ok" is reported as "OK". A line that ends in a bare line feed is accepted too.
  const Case cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] Dovecot ready.\r\n", K::Untagged, "", "OK",
       "CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED", "Dovecot ready.", {}, 0},
      {"Q1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", K::Tagged, "Q1", "NO", "AUTHENTICATIONFAILED",
       "Authentication failed.", {}, 0},
      {"q2 ok done\r\n", K::Tagged, "q2", "OK", "", "done", {}, 0},
      {"* 172 EXISTS\r\n", K::Untagged, "", "EXISTS", "", "", 172u, 0},
      {"* SEARCH 2 84 882\r\n", K::Untagged, "", "SEARCH", "", "", {}, 3},
      {"* SEARCH\r\n", K::Untagged, "", "SEARCH", "", "", {}, 0},
      {"+ Ready for literal\r\n", K::Continuation, "", "", "", "Ready for literal", {}, 0},
      {"+\r\n", K::Continuation, "", "", "", "", {}, 0},
      {"* BYE going away (unbalanced\r\n", K::Untagged, "", "BYE", "", "going away (unbalanced", {}, 0},
      {"* OK\r\n", K::Untagged, "", "OK", "", "", {}, 0},
      {"* LIST (\\HasNoChildren) \".\" INBOX\n", K::Untagged, "", "LIST", "", "", {}, 3},
  };
  for (const auto& c : cases) {
    auto r = parseImapResponse(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().text();
    EXPECT_EQ(r->kind, c.kind) << c.line;
    EXPECT_EQ(r->tag, c.tag) << c.line;
    EXPECT_EQ(r->name, c.name) << c.line;
    EXPECT_EQ(r->code, c.code) << c.line;
    EXPECT_EQ(r->text, c.text) << c.line;
    EXPECT_EQ(r->number, c.number) << c.line;
    EXPECT_EQ(r->values.size(), c.values) << c.line;
  }
}

TEST(ImapResponseReader, ReadsValuesOfEveryKind) {
  // The literal {10} covers "ab", a line break, "cd", a line break, a quote and an x. Its length
  // alone decides where it ends, so the line breaks and the open quote inside it mean nothing.
  auto r = parseImapResponse(
      "* 12 FETCH (UID 7 FLAGS (\\Seen $Label) BODY[] {10}\r\nab\r\ncd\r\n\"x BODY[HEADER.FIELDS (DATE)] \"q\\\"t\\\\\" NIL "
      "{0}\r\n)\r\n");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->number, 12u);
  // The parenthesised list after FETCH is one value, and the names and data alternate inside it.
  ASSERT_EQ(r->values.size(), 1u);
  const auto& items = r->values[0].items;
  ASSERT_EQ(items.size(), 10u);
  // isAtom ignores case: the server sent "UID".
  EXPECT_TRUE(items[0].isAtom("uid"));
  EXPECT_EQ(items[1].number(), 7u);
  ASSERT_TRUE(items[3].isList());
  EXPECT_EQ(items[3].items[0].text, "\\Seen");
  EXPECT_EQ(items[4].text, "BODY[]");
  EXPECT_EQ(items[5].kind, ImapValue::Kind::String);
  EXPECT_EQ(items[5].text, "ab\r\ncd\r\n\"x");  // a literal holds anything
  // The section in brackets belongs to the atom, together with its space and parentheses.
  EXPECT_EQ(items[6].text, "BODY[HEADER.FIELDS (DATE)]");
  EXPECT_EQ(items[7].text, "q\"t\\");
  EXPECT_TRUE(items[8].isNil());
  // An empty literal is a string of no bytes and must not be taken for NIL.
  EXPECT_EQ(items[9].kind, ImapValue::Kind::String);  // {0}
}

TEST(ImapResponseReader, RefusesMalformedLines) {
  const std::string_view cases[] = {
      "",                                  // nothing at all: the stream ended
      "* LIST (\\Noselect \"/\" x\r\n",    // list never closed
      "* FETCH (UID 1\r\n",                // untagged name without number, list open
      "* 3 FETCH (BODY[] {5}\r\nab",       // literal cut short
      "* 3 FETCH (BODY[] {x}\r\n)\r\n",    // literal size not a number
      "* 3 FETCH (BODY[] {}\r\n)\r\n",     // no size
      "* OK [CAPABILITY IMAP4rev1\r\n",    // code never closed
      "* LIST () \"/\" \"a\r\nb\"\r\n",    // quoted text across lines
      "Q1 MAYBE fine\r\n",                 // tagged line that is no status
      "*\r\n",                             // no name
      "* 3 FETCH (BODY[1 {3}\r\nabc)\r\n", // section never closed
      " OK\r\n",                           // no tag
      "* SEARCH 1 ) 2\r\n",                // stray close
  };
  for (auto line : cases) EXPECT_FALSE(parseImapResponse(line)) << line;
}

TEST(ImapResponseReader, BoundsWhatAServerCanMakeItHold) {
  ImapReaderLimits small{.maxLineBytes = 64, .maxLiteralBytes = 16, .maxDepth = 4};
  struct Case {
    std::string line;
    std::string_view error;
  };
  // The 64 MiB literal is only announced and none of its bytes follow, so the refusal has to come
  // from the number, before anything is read or reserved. The longer number fails as malformed
  // instead. The last line opens 5 lists where 4 are allowed.
  const Case cases[] = {
      {"* OK " + std::string(100, 'a') + "\r\n", "limite de 64 bytes"},
      {"* OK " + std::string(100, 'a'), "limite de 64 bytes"},  // a line without end
      {"* 1 FETCH (BODY[] {67108864}\r\n", "literal de 67108864 bytes maior que o limite de 16 bytes"},
      {"* 1 FETCH (BODY[] {999999999999999}\r\n", "malformada"},
      {"* X (((((a)))))\r\n", "aninhadas"},
  };
  for (const auto& c : cases) {
    auto r = parseImapResponse(c.line, small);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // Literal bytes do not count against the line: a big body passes.
  ImapReaderLimits lines{.maxLineBytes = 64, .maxLiteralBytes = 1 << 20, .maxDepth = 4};
  std::string body(100000, 'x');
  auto r = parseImapResponse("* 1 FETCH (BODY[] {100000}\r\n" + body + ")\r\n", lines);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->values[0].items[1].text.size(), body.size());
}

TEST(ImapResponseReader, ReadsResponsesSplitAcrossReads) {
  // One byte per read: every token must survive being cut anywhere.
  std::string stream = "* 2 FETCH (UID 9 BODY[] {4}\r\nabcd)\r\n* OK [UIDNEXT 10] x\r\nQ3 OK y\r\n";
  size_t at = 0;
  // A source fills the buffer, returns how many bytes it wrote, and says with 0 that the stream
  // has ended.
  ImapResponseReader reader([&](char* out, size_t) -> Result<size_t> {
    if (at >= stream.size()) return size_t{0};
    *out = stream[at++];
    return size_t{1};
  });
  auto a = reader.next();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->values[0].items[3].text, "abcd");
  auto b = reader.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code, "UIDNEXT 10");
  auto c = reader.next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tag, "Q3");
  auto end = reader.next();
  ASSERT_FALSE(end);
  // An end between two responses is still an error, and its kind lets a caller tell a closed link
  // from a malformed line.
  EXPECT_EQ(end.error().kind(), ErrorKind::Closed);
}

// A source that gives the stream a few bytes per read, cutting literals anywhere.
ImapResponseReader::Source chopped(const std::string& stream, size_t& at, size_t step) {
  // The stream and the position are held by reference. Both must outlive the reader, and the
  // position has to be set back to 0 before the next reader starts.
  return [&stream, &at, step](char* out, size_t size) -> Result<size_t> {
    // At the end of the stream this gives 0, which the reader takes as the end.
    size_t n = std::min({size, step, stream.size() - at});
    std::memcpy(out, stream.data() + at, n);
    at += n;
    return n;
  };
}

UniqueFd anonymousFile() { return UniqueFd(::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); }

std::string fileBytes(const ImapLiteralFile& file) {
  std::string out(file.size, '\0');
  // Reading from offset 0 by position works wherever the writer left the file offset.
  ssize_t n = ::pread(file.fd.get(), out.data(), out.size(), 0);
  // A failed or short read shrinks the result, so it cannot pass for the full literal.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST(ImapResponseReader, SpillsLongLiteralsIntoAFile) {
  std::string big;
  // The repeating alphabet makes a lost or swapped stretch show up, where a single repeated letter
  // would hide it.
  for (int i = 0; i < 70000; ++i) big += static_cast<char>('a' + i % 26);
  std::string stream = "* 1 FETCH (UID 3 BODY[] {" + std::to_string(big.size()) + "}\r\n" + big +
                       " ENVELOPE ({5}\r\nshort))\r\n";
  // The large step lets a read fill the reader's buffer; with 7 bytes the literal is spread over
  // thousands of reads.
  for (size_t step : {size_t{1} << 20, size_t{7}}) {
    size_t at = 0;
    int opened = 0;
    ImapResponseReader reader(chopped(stream, at, step));
    // Literals are sorted by the threshold of 16: 70000 bytes go to a file and the 5 of "short"
    // stay in text. The opener is called for the long one only, as the count below confirms.
    reader.spillLiterals(16, [&opened]() -> Result<UniqueFd> {
      ++opened;
      return anonymousFile();
    });
    auto r = reader.next();
    ASSERT_TRUE(r) << r.error().text();
    const auto& items = r->values[0].items;
    ASSERT_TRUE(items[3].file) << step;
    // A spilled literal leaves the text empty, so code that reads a value has to look at file
    // first.
    EXPECT_EQ(items[3].text, "");
    EXPECT_EQ(items[3].file->size, big.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing 70000 bytes.
    EXPECT_TRUE(fileBytes(*items[3].file) == big) << step;
    // Short ones stay in memory.
    EXPECT_FALSE(items[5].items[0].file);
    EXPECT_EQ(items[5].items[0].text, "short");
    EXPECT_EQ(opened, 1);
  }
  // A file that cannot be made, or a link that ends early, ends the response.
  size_t at = 0;
  ImapResponseReader refused(chopped(stream, at, 4096));
  refused.spillLiterals(16, []() -> Result<UniqueFd> { return fail("sem disco"); });
  auto r = refused.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sem disco");
  // The first 1000 bytes end inside the literal, after its file has been opened.
  std::string cut = stream.substr(0, 1000);
  at = 0;
  ImapResponseReader early(chopped(cut, at, 4096));
  early.spillLiterals(16, []() -> Result<UniqueFd> { return anonymousFile(); });
  auto e = early.next();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::Closed);
}

TEST(ImapQuote, EscapesAndRefusesLineBreaks) {
  EXPECT_EQ(*imapQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(*imapQuote(""), "\"\"");
  // A line break in a quoted argument would end the command, and the server would read "Q9 DELETE
  // INBOX" as the next one. The last entry states its length because a NUL would otherwise end the
  // string early.
  const std::string_view bads[] = {"x\r\nQ9 DELETE INBOX", "x\n", std::string_view("x\0y", 3)};
  for (std::string_view bad : bads)
    EXPECT_FALSE(imapQuote(bad)) << bad;
}

}  // namespace
}  // namespace quorvel
