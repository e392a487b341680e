/*
 * Checks URL parsing, writing, escaping, query reading and the resolving of relative references.
 * Most tests send text through parseUrl and compare either the text written back or the separate
 * parts. The resolving test parses both the base and the reference first, then compares the joined
 * address as text.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

namespace quorvel {
namespace {

TEST(ParseUrl, WritesBackTheProgramsOneTextForm) {
  // The scheme is lowered while the host keeps its case. Blanks and non-ASCII bytes are escaped,
  // so "ç" becomes %C3%A7, but an escape already present stays: %2F must not turn into a slash,
  // which would split the path differently. A bare "?" at the end is kept too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://example.com/painel", "https://example.com/painel"},
      {"HTTP://Example.com", "http://Example.com"},
      {"https://example.com", "https://example.com"},
      {"https://example.com/", "https://example.com/"},
      {"https://user:pw@example.com:8443/a/b?x=1&y=2#frag", "https://user:pw@example.com:8443/a/b?x=1&y=2#frag"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/ação", "https://example.com/a%C3%A7%C3%A3o"},
      {"https://example.com/a%2Fb", "https://example.com/a%2Fb"},
      {"https://example.com/p?", "https://example.com/p?"},
      {"https://example.com/#a b", "https://example.com/#a%20b"},
      {"mailto:a", "mailto:a"},
      {"WhatsApp://Send?phone=1", "whatsapp://Send?phone=1"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"https://", "https:"},
      {"/apps/loja/", "/apps/loja/"},
      {"", ""},
  };
  for (auto [in, want] : cases) {
    auto url = parseUrl(in);
    ASSERT_TRUE(url) << in << ": " << url.error().text();
    EXPECT_EQ(url->toString(), want) << in;
  }
}

TEST(ParseUrl, SplitsTheParts) {
  auto url = parseUrl("https://u@Example.com:8443/a/b?x=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userinfo, "u");
  // The host field still includes the port; hostname() and port() take it apart on request.
  EXPECT_EQ(url->host, "Example.com:8443");
  EXPECT_EQ(url->hostname(), "Example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->rawQuery, "x=1");
  EXPECT_EQ(url->fragment, "f");

  // The colons inside the brackets belong to the address, so only the one after "]" starts the
  // port, and hostname() leaves the brackets out.
  auto v6 = parseUrl("http://[fe80::1]:9/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "fe80::1");
  EXPECT_EQ(v6->port(), "9");

  // With no slash after the scheme the rest is kept whole as opaque, and its "@" does not produce
  // a host.
  auto opaque = parseUrl("mailto:a@b.c");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "a@b.c");
  EXPECT_TRUE(opaque->host.empty());
}

TEST(ParseUrl, RefusesWhatNoAddressMayHold) {
  const std::string_view bad[] = {
      "https://exa mple.com/",    // blank in the host
      "https://example.com:80a/",  // port not a number
      "https://[::1/",            // unclosed bracket
      "https://example.com/%zz",  // bad escape
      "https://example.com/\n",   // control character
      ":foo",                     // missing scheme
      "a:b/c:d",                  // fine: scheme a, opaque
  };
  // Only the first six must fail; the seventh is valid and is checked on its own below.
  for (auto in : std::span(bad).first(6)) EXPECT_FALSE(parseUrl(in)) << in;
  EXPECT_TRUE(parseUrl(bad[6]));
  EXPECT_FALSE(parseUrl("1a:b"));  // relative reference whose first segment holds ":"
}

TEST(Query, FirstValuesDecodedAndBadPairsSkipped) {
  auto pairs = parseQuery("phone=%2B55+11&text=Oi%21&bad=%zz&x;y=1&phone=2&flag");
  // Six pieces lie between the "&" signs. The one with the bad escape and the one with a semicolon
  // are dropped, which leaves four, with "flag" at index 3 and an empty value.
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"phone", "+55 11"}));
  EXPECT_EQ(pairs[1].second, "Oi!");
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(firstQueryValue("a=1&phone=9&phone=8", "phone"), "9");
  // A missing name gives nullopt, which callers can tell apart from a name that is present with an
  // empty value.
  EXPECT_EQ(firstQueryValue("a=1", "phone"), std::nullopt);
}

TEST(Escapes, ComponentsRoundTrip) {
  // The slash is escaped as well, so a value placed in a path stays one segment. A blank becomes
  // %20 here but "+" in a query.
  EXPECT_EQ(pathEscape("loja/2 ç"), "loja%2F2%20%C3%A7");
  EXPECT_EQ(pathEscape("vendas-loja"), "vendas-loja");
  EXPECT_EQ(queryEscape("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(percentDecode("a%20b+c"), "a b+c");
  // The second argument makes "+" decode to a blank; without it the sign is kept, as a path needs.
  EXPECT_EQ(percentDecode("a%20b+c", true), "a b c");
  EXPECT_FALSE(percentDecode("%4"));
}

TEST(ResolveReference, FollowsTheExamplesOfTheStandard) {
  // A relative path replaces what follows the last slash of the base, here "d;p". For "../g",
  // "/b/c/" with "../g" gives "/b/g", and surplus ".." steps stop at the root. An empty reference
  // keeps the base query, while "?y" keeps only the path and replaces the query. Dots after "?" or
  // "#" are not path steps.
  const auto base = parseUrl("http://a/b/c/d;p?q").value();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"https://Outro.test:8443/x/../y?z", "https://Outro.test:8443/y?z"},
  };
  for (auto [ref, want] : cases) {
    auto r = parseUrl(ref);
    ASSERT_TRUE(r) << ref << ": " << r.error().text();
    EXPECT_EQ(resolveReference(base, *r).toString(), want) << ref;
  }
  // An authority with no path stands for its root folder.
  EXPECT_EQ(resolveReference(parseUrl("https://x.test").value(), parseUrl("a/b").value()).toString(),
            "https://x.test/a/b");
}

}  // namespace
}  // namespace quorvel
