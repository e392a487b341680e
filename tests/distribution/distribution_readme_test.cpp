/*
 * Checks the text of the readme made from a distribution manifest, first as a whole, byte for
 * byte, and then line by line for values that alter it. Both tests start from the same filled
 * manifest, and each table case edits a fresh copy, so no case sees the change of another. Line
 * ends have to be CR LF throughout, even where a value brings its own LF, CR LF or lone CR.
 */
#include "distribution/distribution_readme.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

DistributionManifest demoManifest() {
  // vendor_email and product_site_url are filled although the expected text below shows neither,
  // so a readme that began to print them would fail the whole-file test. white_label is left to
  // its default, which must read as "Não".
  return DistributionManifest{.app_id = "demo",
                              .name = "Demonstração",
                              .description = "Um app de teste",
                              .vendor_name = "ACME Ltda",
                              .vendor_email = "contato@acme.example",
                              .vendor_site_url = "https://acme.example",
                              .support_channel = "suporte@acme.example",
                              .distribution_id = "ab12",
                              .generated_at = "2026-12-17T05:40:00Z",
                              .product_site_url = "https://produto.example",
                              .bundle_sha1 = "",
                              .skills = {}};
}

TEST(DistributionReadmeTest, WholeFileByteForByte) {
  const std::string expected =
      "Demonstração\r\n"
      "\r\n"
      "App: Demonstração\r\n"
      "ID do app: demo\r\n"
      "Descrição: Um app de teste\r\n"
      "Fornecedor: ACME Ltda\r\n"
      "Site do fornecedor: https://acme.example\r\n"
      "Canal de suporte: suporte@acme.example\r\n"
      "ID de distribuição: ab12\r\n"
      "White Label: Não\r\n"
      "Gerado em: 2026-12-17T05:40:00Z\r\n"
      "\r\n"
      "Este executável abre o aplicativo diretamente, em uma área de dados isolada.\r\n";
  EXPECT_EQ(distributionReadme(demoManifest()), expected);
}

TEST(DistributionReadmeTest, ValuesInTheirLines) {
  struct Case {
    const char* what;
    void (*edit)(DistributionManifest&);
    std::string line;  // must appear whole, between line ends
  };
  const Case cases[] = {
      {"white label", [](DistributionManifest& m) { m.white_label = true; }, "White Label: Sim"},
      {"no identifier", [](DistributionManifest& m) { m.distribution_id.clear(); }, "ID de distribuição: "},
      {"LF in a value", [](DistributionManifest& m) { m.description = "linha 1\nlinha 2"; },
       "Descrição: linha 1\r\nlinha 2"},
      {"CR LF in a value", [](DistributionManifest& m) { m.support_channel = "a\r\nb"; }, "Canal de suporte: a\r\nb"},
      {"lone CR in a value", [](DistributionManifest& m) { m.vendor_name = "a\rb"; }, "Fornecedor: a\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DistributionManifest m = demoManifest();
    c.edit(m);
    const std::string text = distributionReadme(m);
    // The line ends on both sides make the match cover a whole line: with the identifier cleared,
    // the label must keep its trailing space and have nothing after it.
    EXPECT_NE(text.find("\r\n" + c.line + "\r\n"), std::string::npos) << text;
    // Every LF is preceded by CR and every CR followed by LF.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        // i > 0 is tested first, so a text starting with LF fails here instead of reading before
        // its beginning.
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << i;
      }
      if (text[i] == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << i;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
