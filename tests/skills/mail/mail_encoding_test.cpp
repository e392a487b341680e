#include "skills/mail/mail_encoding.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"

namespace quorvel {
namespace {

TEST(QEncode, LeavesPrintableAsciiAndEncodesTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Pedido 42 confirmado", "Pedido 42 confirmado"},
      {"tab\tok = sim?", "tab\tok = sim?"},
      {"Olá", "=?utf-8?q?Ol=C3=A1?="},
      {"Olá a_b=c?", "=?utf-8?q?Ol=C3=A1_a=5Fb=3Dc=3F?="},
      {"linha\r\nBcc: x", "=?utf-8?q?linha=0D=0ABcc:_x?="},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(qEncode(in), want) << in;
}

TEST(QEncode, SplitsLongTextIntoWordsWithoutCuttingCharacters) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "ção ";
  std::string encoded = qEncode(text);
  std::string decodedBytes;
  size_t start = 0;
  while (start < encoded.size()) {
    size_t end = encoded.find(' ', start);
    if (end == std::string::npos) end = encoded.size();
    std::string word = encoded.substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    std::string content = word.substr(10, word.size() - 12);
    // Every word holds whole characters: it decodes to valid UTF-8 on its own.
    std::string bytes;
    for (size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '=') {
        bytes += static_cast<char>(std::stoi(content.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        bytes += content[i] == '_' ? ' ' : content[i];
      }
    }
    EXPECT_EQ(toValidUtf8(bytes), bytes) << word;
    decodedBytes += bytes;
    start = end + 1;
  }
  EXPECT_EQ(decodedBytes, text);
}

TEST(QuotedPrintable, EncodesLikeRfc2045TextMode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Olá", "Ol=C3=A1"},
      {"a=b", "a=3Db"},
      {"um\ndois\r\ntres\rquatro", "um\r\ndois\r\ntres\r\nquatro"},
      {"fim com espaço \nnova", "fim com espa=C3=A7o=20\r\nnova"},
      {"tab\t", "tab=09"},
      {"\n\nmeio\n\n", "\r\n\r\nmeio\r\n\r\n"},
      {".ponto", ".ponto"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(quotedPrintable(in), want) << in;
}

TEST(QuotedPrintable, BreaksLongLinesSoftly) {
  std::string encoded = quotedPrintable(std::string(200, 'a') + "\n" + std::string(100, '\xc3'));
  size_t start = 0;
  std::string joined;
  while (start < encoded.size()) {
    size_t end = encoded.find("\r\n", start);
    if (end == std::string::npos) end = encoded.size();
    std::string line = encoded.substr(start, end - start);
    EXPECT_LE(line.size(), 76u) << line;
    if (line.ends_with("=")) {
      line.pop_back();
    } else {
      line += "\n";
    }
    joined += line;
    start = end + 2;
  }
  std::string hex;
  for (int i = 0; i < 100; ++i) hex += "=C3";
  EXPECT_EQ(joined, std::string(200, 'a') + "\n" + hex + "\n");
}

TEST(FormatEmailAddress, WritesNameAndAddress) {
  struct Case {
    std::string_view name, address, want;
  };
  const Case cases[] = {
      {"", "ana@x", "ana@x"},
      {"  ", " ana@x ", "ana@x"},
      {"Loja Centro", "l@x", "Loja Centro <l@x>"},
      {"Loja do Zé", "l@x", "=?utf-8?q?Loja_do_Z=C3=A9?= <l@x>"},
      {"Souza, Ana", "a@x", "\"Souza, Ana\" <a@x>"},
      {"Ana \"A\" <x>", "a@x", "\"Ana \\\"A\\\" <x>\" <a@x>"},
      {"Nome", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatEmailAddress(c.name, c.address), c.want) << c.name;
}

TEST(Rfc5322Date, HasTheFixedEnglishForm) {
  std::string date = rfc5322Date(Clock::now());
  EXPECT_TRUE(std::regex_match(date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                                R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                R"(\d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << date;
}

TEST(FoldHeaderLine, CutsAtBlanksAndLosesNothing) {
  std::string value;
  for (int i = 0; i < 12; ++i) value += (i ? ", " : "") + std::string("destinatario") + std::to_string(i) + "@x.test";
  std::string folded = foldHeaderLine("To", value);
  size_t start = 0;
  std::string unfolded;
  while (true) {
    size_t end = folded.find("\r\n", start);
    std::string line = folded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(line.size(), 78u) << line;
    if (start > 0) {
      EXPECT_EQ(line.front(), ' ');
    }
    unfolded += line;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(unfolded, "To: " + value);
  EXPECT_EQ(foldHeaderLine("Subject", "curto"), "Subject: curto");
  // A single long word stays on the first line rather than leaving it empty.
  std::string word(100, 'x');
  EXPECT_EQ(foldHeaderLine("Subject", word), "Subject: " + word);
}

}  // namespace
}  // namespace quorvel
