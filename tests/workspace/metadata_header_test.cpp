/*
 * Runs the metadata rewriter, parser, date rule and file repair against exact bytes. The first
 * tests work on strings, where a header is built from cleaned values, put in front of the page and
 * read back; the fixture tests then do the same through real files in a temporary root. A fixed
 * clock supplies the day wherever a date is absent or malformed, so results don't depend on when
 * the tests run.
 */
#include "workspace/metadata_header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "tests/support/stamp_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The UTF-8 byte order mark. Where the input starts with it, the expected output keeps it in front
// of the new header.
const std::string kBOM = "\xEF\xBB\xBF";

// The day the stamp clock below shows.
constexpr const char* kToday = "2026-03-05";

// The id comes second here, while the rewrite functions take the description second and the id
// third. All are strings, so a swap compiles and shows up just as a failed comparison.
std::string htmlHeader(std::string_view name, std::string_view id, std::string_view desc, std::string_view date) {
  return "<!--\n#name: " + std::string(name) + "\n#id_app: " + std::string(id) + "\n#description: " +
         std::string(desc) + "\n#date: " + std::string(date) + "\n-->\n\n";
}

// The opening tag belongs to this header, so an expected body starts after the tag: "<?php echo
// 1;" turns into this text plus "echo 1;".
std::string phpHeader(std::string_view name, std::string_view id, std::string_view desc, std::string_view date) {
  return "<?php\n/*\n#name: " + std::string(name) + "\n#id_app: " + std::string(id) + "\n#description: " +
         std::string(desc) + "\n#date: " + std::string(date) + "\n*/\n\n";
}

TEST(RewriteImportHTMLMetadata, WritesExactBytes) {
  test::ScopedStampClock clock;
  struct Case {
    const char* what;
    // Rows are filled by position: input, name, description, id, date, then the expected bytes.
    std::string in, name, desc, id, date, want;
  };
  const Case cases[] = {
      {"plain page", "<html></html>", "Vendas", "d", "vendas", "2026-01-02",
       htmlHeader("Vendas", "vendas", "d", "2026-01-02") + "<html></html>"},
      {"BOM, blank lines, old header", kBOM + "\n\n<!--\n#name: Old\n-->\n<html>", "Vendas", "", "v", "2026-01-02",
       kBOM + htmlHeader("Vendas", "v", "", "2026-01-02") + "<html>"},
      {"upper-case PHP tag", "<?PHP echo 1;", "A", "B", "a", "2026-01-02",
       phpHeader("A", "a", "B", "2026-01-02") + "echo 1;"},
      {"BOM and old PHP header", kBOM + "<?php\n/*\n#name: Old\n*/\n\necho 1;", "A", "B", "a", "2026-01-02",
       kBOM + phpHeader("A", "a", "B", "2026-01-02") + "echo 1;"},
      {"HTML header before PHP", "<!--\n#name: Old\n-->\n<?php\n\techo 1;", "A", "B", "a", "2026-01-02",
       phpHeader("A", "a", "B", "2026-01-02") + "echo 1;"},
      {"PHP docblock that is no header", "<?php\n/** lib */\necho 1;", "A", "", "a", "2026-01-02",
       phpHeader("A", "a", "", "2026-01-02") + "/** lib */\necho 1;"},
      {"other first comment kept", "<!-- layout principal -->\n<p>", "A", "", "a", "2026-01-02",
       htmlHeader("A", "a", "", "2026-01-02") + "<!-- layout principal -->\n<p>"},
      {"capitalised key still a header", "<!--\n#Name: X\n-->\n<p>", "A", "", "a", "2026-01-02",
       htmlHeader("A", "a", "", "2026-01-02") + "<p>"},
      {"CR LF in a value", "<p>", "Linha 1\r\nLinha 2", " d ", "a", "2026-01-02",
       htmlHeader("Linha 1  Linha 2", "a", "d", "2026-01-02") + "<p>"},
      {"comment end in HTML", "<p>", "a --> b", "x ---> y", "a-->", "2026-01-02",
       htmlHeader("a -> b", "a->", "x -> y", "2026-01-02") + "<p>"},
      {"bang comment end in HTML", "<p>", "a --!> b", "", "a", "2026-01-02",
       htmlHeader("a -!> b", "a", "", "2026-01-02") + "<p>"},
      {"star slash harmless in HTML", "<p>", "x */ y", "", "a", "2026-01-02",
       htmlHeader("x */ y", "a", "", "2026-01-02") + "<p>"},
      {"star slash in PHP", "<?php echo 1;", "x */ y", "**/", "a*/", "2026-01-02",
       phpHeader("x * / y", "a* /", "** /", "2026-01-02") + "echo 1;"},
      {"comment end in PHP", "<?php echo 1;", "a ---> b", "", "a", "2026-01-02",
       phpHeader("a -> b", "a", "", "2026-01-02") + "echo 1;"},
      {"malformed date", "<p>", "A", "", "a", "2026-2-3", htmlHeader("A", "a", "", kToday) + "<p>"},
      {"date kept without calendar check", "<p>", "A", "", "a", " 2026-13-45 ",
       htmlHeader("A", "a", "", "2026-13-45") + "<p>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rewriteImportHTMLMetadata(c.in, c.name, c.desc, c.id, c.date), c.want) << c.what;
}

// Importing the same page again must not stack headers: the second rewrite has to recognise and
// replace what the first one wrote.
TEST(RewriteImportHTMLMetadata, IsStableWhenRepeated) {
  for (std::string page : {"<html><body>x</body></html>", "<?php echo 1;", "\xEF\xBB\xBF<!-- nota -->\n<p>"}) {
    // The description holds both comment endings, so the HTML and the PHP pages are both made to
    // clean it.
    auto once = rewriteImportHTMLMetadata(page, "Loja", "Minha */ loja --> x", "loja", "2026-01-02");
    EXPECT_EQ(rewriteImportHTMLMetadata(once, "Loja", "Minha */ loja --> x", "loja", "2026-01-02"), once) << page;
    // Feeding the parsed values back checks that cleaning is stable too: on the PHP page the
    // description reads back as "Minha * / loja -> x" and must pass through unchanged.
    auto meta = parseImportHTMLMetadata(once);
    EXPECT_EQ(rewriteImportHTMLMetadata(once, meta.name, meta.description, meta.appID, meta.date), once) << page;
  }
}

// Without a PHP tag no header is added and the leading white space goes. In the second text a lone
// #id_app line is enough to mark the old comment as a header and have it replaced.
TEST(RewriteImportPHPMetadata, LeavesTextsWithoutTheTagUnchangedButTrimmed) {
  EXPECT_EQ(rewriteImportPHPMetadata("\n\t <p>x</p>", "A", "", "a", "2026-01-02"), "<p>x</p>");
  EXPECT_EQ(rewriteImportPHPMetadata("<?php\n/*\n#id_app: old\n*/\n<p>", "A", "", "a", "2026-01-02"),
            phpHeader("A", "a", "", "2026-01-02") + "<p>");
}

TEST(ParseImportHTMLMetadata, ReadsHeaders) {
  struct Case {
    const char* what;
    std::string in, name, desc, id, date;
    bool found;
  };
  // The found flag follows values, not keys: "#name: " with nothing after it leaves it false,
  // while a bare date sets it. The date comes back as written, even "hoje", because judging its
  // shape is left to resolveImportDate.
  const Case cases[] = {
      {"BOM, blank lines, name only", kBOM + "\n\n<!--\n#name: Vendas\n-->\n<p>", "Vendas", "", "", "", true},
      {"empty values stay on their line", "<!--\n#name: Loja\n#id_app:\n#description:\n#date: 2026-01-02\n-->",
       "Loja", "", "", "2026-01-02", true},
      {"id through the identifier rule", "<!-- #id_app: Minha Loja! -->", "", "", "minha-loja", "", true},
      {"PHP form, CR LF lines", "<?PHP /*\r\n#name:\tCaixa \r\n#description: a b\r\n*/", "Caixa", "a b", "", "",
       true},
      {"later line wins, spaces before colon", "<!--\n  #name : A\n#name: B\n#extra: x\n-->", "B", "", "", "", true},
      {"capitalised key gives nothing", "<!--\n#Name: X\n-->", "", "", "", "", false},
      {"digits in key ignored", "<!--\n#name2: X\n#name: \n-->", "", "", "", "", false},
      {"not a header", "<!-- layout principal -->", "", "", "", "", false},
      {"header not first", "<p></p><!--\n#name: X\n-->", "", "", "", "", false},
      {"unclosed comment", "<!--\n#name: X\n", "", "", "", "", false},
      {"PHP after an ordinary HTML comment", "<!-- x -->\n<?php /*\n#name: X\n*/", "", "", "", "", false},
      {"blank id stays empty", "<!--\n#id_app:   \n#date: hoje\n-->", "", "", "", "hoje", true},
  };
  for (const auto& c : cases) {
    auto m = parseImportHTMLMetadata(c.in);
    EXPECT_EQ(m.name, c.name) << c.what;
    EXPECT_EQ(m.description, c.desc) << c.what;
    EXPECT_EQ(m.appID, c.id) << c.what;
    EXPECT_EQ(m.date, c.date) << c.what;
    EXPECT_EQ(m.found, c.found) << c.what;
  }
}

// After trimming, the text needs four, two and two digits joined by hyphens. The calendar is not
// consulted, so 30 February passes, while "abcd-ef-gh" has its hyphens in place but no digits and
// gives today.
TEST(ResolveImportDate, KeepsOnlyTheExactShape) {
  test::ScopedStampClock clock;
  EXPECT_EQ(resolveImportDate("2026-02-30"), "2026-02-30");
  EXPECT_EQ(resolveImportDate(" 2026-02-03\n"), "2026-02-03");
  for (const char* in : {"2026-2-3", "", "2026-02-03 10:00", "2026/02/03", "abcd-ef-gh"})
    EXPECT_EQ(resolveImportDate(in), kToday) << in;
}

class MetadataFiles : public testing::Test {
 protected:
  // Replacing a file by renaming a new one over it changes the inode, so an equal inode shows that
  // no such replacement took place. A failed stat gives 0.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }

  test::ScopedStampClock clock_;
  // Members are initialised in declaration order: the directory must exist before root_ copies its
  // path and before APPDATA is pointed at it.
  TempDir tmp_;
  fs::path root_ = tmp_.path();
  ScopedEnv appData_{"APPDATA", root_.string()};
};

TEST_F(MetadataFiles, RepairMovesAnHTMLHeaderIntoThePHPForm) {
  auto file = root_ / "index.php";
  ASSERT_TRUE(writeFile(file, "<!--\n#name: Caixa\n#id_app: Caixa Loja\n-->\n<?php echo 1;"));
  ASSERT_TRUE(repairImportedAppIndexMetadataPath(file));
  // The old header had no date, so the clock's day fills it in, and "Caixa Loja" goes through the
  // identifier rule to become "caixa-loja".
  EXPECT_EQ(*readFile(file), phpHeader("Caixa", "caixa-loja", "", kToday) + "echo 1;");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1) << "no temporary left";

  // In order now: later requests only read it.
  auto before = inode(file);
  ASSERT_TRUE(repairImportedAppIndexMetadataPath(file));
  EXPECT_EQ(inode(file), before);
}

// Three cases count as success without a write: a header in an .html file, a PHP file with no
// header to move, and a path that doesn't exist.
TEST_F(MetadataFiles, RepairLeavesOtherFilesAlone) {
  const std::string page = "<!--\n#name: X\n-->\n<?php echo 1;";
  auto html = root_ / "index.html";
  auto plain = root_ / "index.PHP";
  ASSERT_TRUE(writeFile(html, page));
  ASSERT_TRUE(writeFile(plain, "<?php echo 1;"));
  EXPECT_TRUE(repairImportedAppIndexMetadataPath(html));
  EXPECT_TRUE(repairImportedAppIndexMetadataPath(plain));
  EXPECT_TRUE(repairImportedAppIndexMetadataPath(root_ / "missing.php"));
  EXPECT_EQ(*readFile(html), page);
  EXPECT_EQ(*readFile(plain), "<?php echo 1;");
}

TEST_F(MetadataFiles, RepairReportsAnUnreadableEntry) {
  // A directory under the entry's name exists but can't be read as a file, which sets it apart
  // from the missing path above that succeeds.
  fs::create_directories(root_ / "index.php");
  auto s = repairImportedAppIndexMetadataPath(root_ / "index.php");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("index.php"), std::string::npos);
}

TEST_F(MetadataFiles, RewriteImportedAppIndexUsesTheEntryFile) {
  auto dir = ensureAppDir("loja");
  ASSERT_TRUE(dir);
  EXPECT_FALSE(rewriteImportedAppIndex("loja", "Loja", "", "loja", "2026-01-02")) << "no entry file yet";
  ASSERT_TRUE(writeFile(*dir / "index.php", "<?php echo 1;"));
  // The app is given as "Loja" but its folder is "loja", so the id is normalised before the
  // lookup. The page found there decides the header form, and no index.html is created beside it.
  ASSERT_TRUE(rewriteImportedAppIndex("Loja", "Loja", "d", "loja", "2026-01-02"));
  EXPECT_EQ(*readFile(*dir / "index.php"), phpHeader("Loja", "loja", "d", "2026-01-02") + "echo 1;");
  EXPECT_FALSE(fs::exists(*dir / "index.html"));
}

}  // namespace
}  // namespace quorvel
