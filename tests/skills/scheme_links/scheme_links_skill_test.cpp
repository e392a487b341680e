/*
 * Follows a link request through its three steps: decoding from a lenient JSON object, normalising
 * into an action, url and scheme or a refusal text, and launching through a desktop opener. Each
 * step is tested apart, so the launch test hands in a request already in normal form. The opener
 * is a fake that records the urls it is given. Refusal texts are compared whole, so rewording one
 * breaks a test here.
 */
#include "skills/scheme_links/scheme_links_skill.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace quorvel {
namespace {

TEST(SchemeLinksRequest, NormalisesOrRefusesWithItsTexts) {
  struct Case {
    SchemeLinksSkillRequest request;
    const char* url;  // the link to launch, or empty when refused
    const char* scheme;
    // An empty text marks a row that must be accepted; the loop picks its branch by it.
    const char* error;
  };
  const Case cases[] = {
      {{"", "mailto:ana@example.com", "", ""}, "mailto:ana@example.com", "mailto", ""},
      {{" Open-Link ", "tel:+5511999990000", "", ""}, "tel:+5511999990000", "tel", ""},
      {{"", "  ", " whatsapp://send?phone=55 ", ""}, "whatsapp://send?phone=55", "whatsapp", ""},
      {{"", "", "", "skype:ana?call"}, "skype:ana?call", "skype", ""},
      {{"", "WhatsApp://", "", ""}, "WhatsApp://", "whatsapp", ""},
      {{"", "tg:", "", ""}, "tg:", "tg", ""},
      {{"", "MAILTO:Ana@Example.com", "", ""}, "mailto:Ana@Example.com", "mailto", ""},
      {{"", "ms-settings:network-status", "", ""}, "ms-settings:network-status", "ms-settings", ""},
      {{"", "zoommtg://zoom.us/join?confno=1", "", ""}, "zoommtg://zoom.us/join?confno=1", "zoommtg", ""},
      {{"", "app://host/a b", "", ""}, "app://host/a%20b", "app", ""},
      {{"", "news:/grupo#x", "", ""}, "news:/grupo#x", "news", ""},
      {{"send", "mailto:a@b.c", "", ""}, "", "", "ação de abertura de link inválida"},
      {{"", "", " ", ""}, "", "", "url obrigatória para abrir link com esquema"},
      {{"", ":no-scheme", "", ""}, "", "", "url inválida"},
      {{"", "mailto:a\x01@b.c", "", ""}, "", "", "url inválida"},
      {{"", "app://ho%zzst/", "", ""}, "", "", "url inválida"},
      {{"", "app://host/%zz", "", ""}, "", "", "url inválida"},
      {{"", "palavra", "", ""}, "", "", "o link precisa ter um esquema explícito"},
      {{"", "/caminho/arquivo", "", ""}, "", "", "o link precisa ter um esquema explícito"},
      {{"", "HTTPS://example.com", "", ""}, "", "", "use abertura de URL comum para links http/https"},
      {{"", "http://example.com", "", ""}, "", "", "use abertura de URL comum para links http/https"},
      {{"", "JAVASCRIPT:alert(1)", "", ""}, "", "", "esquema não permitido: javascript"},
      {{"", "file:///etc/passwd", "", ""}, "", "", "esquema não permitido: file"},
      {{"", "data:text/html,x", "", ""}, "", "", "esquema não permitido: data"},
      {{"", "about:blank", "", ""}, "", "", "esquema não permitido: about"},
      {{"", "blob:x", "", ""}, "", "", "esquema não permitido: blob"},
      {{"", "C:\\Windows\\notepad.exe", "", ""}, "", "", "esquema não permitido: c"},
      {{"", "mailto:?subject=Oi", "", ""}, "", "", "destino do link inválido"},
      {{"", "tel:#x", "", ""}, "", "", "destino do link inválido"},
  };
  for (const auto& c : cases) {
    auto n = normalizeSchemeLinksRequest(c.request);
    // At most one of the three fields holds a link in each row, so joining them names the row.
    const std::string label = c.request.url + c.request.href + c.request.link;
    if (*c.error) {
      ASSERT_FALSE(n) << label;
      EXPECT_EQ(n.error().text(), c.error) << label;
    } else {
      // The streamed text is evaluated only on failure, so error() is not read from an accepted
      // request.
      ASSERT_TRUE(n) << label << ": " << n.error().text();
      EXPECT_EQ(n->action, "open_link");
      EXPECT_EQ(n->url, c.url) << label;
      EXPECT_EQ(n->scheme, c.scheme) << label;
    }
  }
}

// Keys match in either case, and an unknown key is passed over whatever its type.
TEST(SchemeLinksRequest, DecodesItsKeysLeniently) {
  auto body = LenientObject::parse(R"({"URL":"tel:1","Href":"x","unknown":5})");
  auto r = decodeSchemeLinksRequest(*body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "tel:1");
  EXPECT_EQ(r->href, "x");
  auto wrong = decodeSchemeLinksRequest(*LenientObject::parse(R"({"link":["tel:1"]})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "o campo link deve ser texto, não lista");
}

// Spaces around the link and the case of its scheme do not count. What follows the scheme must be
// exactly ":" or "://", so "tg:/" is not bare.
TEST(IsBareSchemeLaunch, TakesOnlyTheSchemeWithItsSeparator) {
  EXPECT_TRUE(isBareSchemeLaunch(" WhatsApp:// ", "whatsapp"));
  EXPECT_TRUE(isBareSchemeLaunch("tg:", "tg"));
  EXPECT_FALSE(isBareSchemeLaunch("tg:/", "tg"));
  EXPECT_FALSE(isBareSchemeLaunch("tg:x", "tg"));
}

TEST(RunSchemeLinksSkill, LaunchesTheLinkAsOneArgument) {
  FakeDesktopOpener opener;
  auto out = runSchemeLinksSkill({"open_link", "mailto:a@b.c?subject=Oi; rm -rf /", "mailto"}, opener);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->message, "Link com esquema aberto com sucesso.");
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(out->result.dump(),
            R"({"action":"open_link","launched":true,"scheme":"mailto","url":"mailto:a@b.c?subject=Oi; rm -rf /"})");
  // One element in the list shows that the spaces and the semicolon did not split the link.
  EXPECT_EQ(opener.urls(), std::vector<std::string>{"mailto:a@b.c?subject=Oi; rm -rf /"});
  // From here the fake fails, and its error must come back unchanged with a null result.
  opener.failWith(Error("exec: xdg-open: not found"));
  auto failed = runSchemeLinksSkill({"open_link", "tel:1", "tel"}, opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.text(), "exec: xdg-open: not found");
  EXPECT_TRUE(failed.error().result.is_null());
}

}  // namespace
}  // namespace quorvel
