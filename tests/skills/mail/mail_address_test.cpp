#include "skills/mail/mail_address.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ParseMailbox, ReadsAddressAndName) {
  struct Case {
    std::string_view text, name, address;
  };
  const Case cases[] = {
      {"ana@example.test", "", "ana@example.test"},
      {"  ana@x  ", "", "ana@x"},
      {"Ana Souza <ana@example.test>", "Ana Souza", "ana@example.test"},
      {"<ana@x>", "", "ana@x"},
      {"\"Souza, Ana\" <ana@x>", "Souza, Ana", "ana@x"},
      {"J. Silva <j@x>", "J. Silva", "j@x"},
      {"José Ação <jose@exemplo.com.br>", "José Ação", "jose@exemplo.com.br"},
      {"first.last+tag@sub.example.test", "", "first.last+tag@sub.example.test"},
      {"\"a b\"@x", "", "\"a b\"@x"},
      {"\"ab\"@x", "", "ab@x"},
      {"root@[127.0.0.1]", "", "root@[127.0.0.1]"},
      {"Ana (trabalho) <ana@x>", "Ana", "ana@x"},
  };
  for (const auto& c : cases) {
    auto box = parseMailbox(c.text);
    ASSERT_TRUE(box) << c.text << ": " << box.error().text();
    EXPECT_EQ(box->name, c.name) << c.text;
    EXPECT_EQ(box->address, c.address) << c.text;
  }
}

TEST(ParseMailbox, RefusesWhatIsNotOneMailbox) {
  for (std::string_view bad : {
           "", "ana", "ana@", "@x", "ana@@x", ".ana@x", "ana.@x", "a..b@x", "Ana <ana@x", "Ana ana@x",
           "a@x, b@y", "a@x b@y", "Ana <ana@x> extra", "\"Ana <ana@x>", "grupo: a@x;",
           "ana@x\r\nBcc: alvo@y", "Ana\n <ana@x>", "ana\x01@x", "Ana\x7f <ana@x>",
       }) {
    EXPECT_FALSE(parseMailbox(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel
