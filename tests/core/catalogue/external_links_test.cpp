/*
 * Checks how typed addresses are completed or refused, which ones are handed to the desktop
 * opener, and how a path is tidied before it is revealed. The fake opener records what it
 * receives, so a refusal shows both in the error and in an empty list. Opening is looser than
 * normalizing: it accepts a web address without a host, which normalizing refuses.
 */
#include "core/catalogue/external_links.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace quorvel {
namespace {

TEST(NormalizeExternalURL, CompletesTypedAddresses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"example.com/painel", "https://example.com/painel"},
      {"  example.com  ", "https://example.com"},
      {"HTTP://Example.com", "http://Example.com"},
      {"HttpS://example.com/x?y=1", "https://example.com/x?y=1"},
      {"http://127.0.0.1:8080/app/", "http://127.0.0.1:8080/app/"},
  };
  for (auto [in, want] : cases) {
    auto url = normalizeExternalURL(in);
    ASSERT_TRUE(url) << in;
    EXPECT_EQ(url->toString(), want) << in;
  }
  // Adding a scheme does not make input valid: a missing host or a blank inside it ends in the
  // same error as empty text.
  for (std::string_view bad : {"", "   ", "https://", "http://", "exa mple.com", "https:///path"}) {
    auto url = normalizeExternalURL(bad);
    ASSERT_FALSE(url) << bad;
    EXPECT_EQ(url.error().text(), "url inválida") << bad;
  }
}

TEST(OpenExternalURL, OnlyHttpAndHttpsReachTheOpener) {
  FakeDesktopOpener opener;
  for (std::string_view bad : {"mailto:a", "ftp://x", "javascript:alert(1)", "%zz", ""}) {
    auto s = OpenExternalURL(opener, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text(), "url inválida");
  }
  EXPECT_TRUE(opener.urls().empty());
  // Outer blanks go, the scheme is lowered and the inner blank becomes %20.
  EXPECT_TRUE(OpenExternalURL(opener, " HTTPS://example.com/a b "));
  EXPECT_TRUE(OpenExternalURL(opener, "http:/sem-host"));
  EXPECT_EQ(opener.urls(), (std::vector<std::string>{"https://example.com/a%20b", "http:/sem-host"}));

  // The opener's own failure text must come back unchanged.
  opener.failWith(Error("xdg-open: not found"));
  EXPECT_EQ(OpenExternalURL(opener, "https://example.com").error().text(), "xdg-open: not found");
}

TEST(NormalizeWhatsAppSendURL, NeedsTheSendHostAndAPhone) {
  EXPECT_EQ(normalizeWhatsAppSendURL("whatsapp://send?phone=5511999999999&text=Oi"),
            "whatsapp://send?phone=5511999999999&text=Oi");
  // The host is matched without regard to case but kept as typed; just the scheme is lowered.
  EXPECT_EQ(normalizeWhatsAppSendURL(" WhatsApp://Send?phone=1 "), "whatsapp://Send?phone=1");
  // A phone of plus signs alone counts as missing. A broken percent escape gives the general error
  // even when a phone is present.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"whatsapp://send?text=Oi", "telefone obrigatório"},
      {"whatsapp://send?phone=+++&text=Oi", "telefone obrigatório"},
      {"https://wa.me/5511", "url do WhatsApp inválida"},
      {"whatsapp://chat?phone=1", "url do WhatsApp inválida"},
      {"", "url inválida"},
      {"whatsapp://send?phone=1%zz#%zz", "url inválida"},
  };
  for (auto [in, want] : bad) EXPECT_EQ(normalizeWhatsAppSendURL(in).error().text(), want) << in;
}

TEST(OpenExplorerSelect, RevealsTheCleanedPath) {
  FakeDesktopOpener opener;
  // Cleaning drops "." and doubled or trailing slashes, and ".." takes away the segment before it.
  ASSERT_TRUE(openExplorerSelect(opener, "/dados/./app//index.html"));
  ASSERT_TRUE(openExplorerSelect(opener, "/dados/x/../app/"));
  EXPECT_EQ(opener.revealed(), (std::vector<std::filesystem::path>{"/dados/app/index.html", "/dados/app"}));
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/"), "/");
}

}  // namespace
}  // namespace quorvel
