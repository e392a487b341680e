#pragma once
// What the IMAP skill's tests build again and again: messages with CR LF line
// ends as on the wire, and normalised requests from a JSON fragment.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "skills/imap/imap_skill.h"

namespace quorvel::test {

inline std::string crlfLines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A request for `action` on localhost, `extra` being more members (",\"uid\":1").
inline NormalizedImapRequest imapTestRequest(std::string_view login, std::string_view password, int port,
                                             std::string_view action, std::string_view extra = "") {
  auto body = LenientObject::parse(fmt::format(R"({{"host":"localhost","user":"{}","password":"{}","port":{},)"
                                               R"("action":"{}"{}}})",
                                               login, password, port, action, extra));
  EXPECT_TRUE(body);
  auto decoded = decodeIMAPRequest(*body);
  EXPECT_TRUE(decoded) << decoded.error().text();
  auto n = decoded->normalize();
  EXPECT_TRUE(n) << n.error().text();
  return n ? *n : NormalizedImapRequest{};
}

}  // namespace quorvel::test
