/*
 * Checks how exported mail parts get their file names on disk. A part's own name, content id or
 * number gives a first name, with an extension looked up from its MIME type; that name is then
 * reduced to a single harmless path element, cut to a byte limit, and numbered until it is free in
 * the target folder. The lookup keys for choosing parts by name or id are covered as well. Most
 * cases use a small fixed MIME table and a fake existence check, so they don't depend on the
 * machine.
 */
#include "skills/imap/imap_export_names.h"

#include "base/zip_names.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Parsed once and shared. The jpeg line is deliberately not in alphabetical order, and one type
// has no extension at all.
const MimeExtensionTable& table() {
  static const MimeExtensionTable t = MimeExtensionTable::parse(
      "# comment line\n"
      "application/pdf\t\t\t\tpdf\n"
      "image/jpeg\t\tjpeg jpg jpe jfif\n"
      "image/png png   # trailing comment\n"
      "application/x-empty\n"
      "text/plain txt text\n");
  return t;
}

// The last field stays null, since naming and filtering need only the name, type and content id.
ImapMessagePart part(std::string name, std::string type, std::string cid = {}) {
  return ImapMessagePart{std::move(name), std::move(type), std::move(cid), nullptr};
}

TEST(ImapExportNames, ExtensionIsTheAlphabeticallyFirstOfTheType) {
  // The table's order doesn't matter: jfif wins over jpe, jpeg and jpg. Types are trimmed,
  // lowercased and cut at the semicolon before lookup, and an unknown type gives an empty
  // extension.
  struct Case {
    std::string_view type, ext;
  } cases[] = {
      {"application/pdf", ".pdf"}, {"image/jpeg", ".jfif"},      {" Image/PNG ", ".png"},
      {"image/png; name=x", ".png"}, {"application/x-empty", ""}, {"application/unknown", ""},
      {"", ""},                      {"text/plain", ".text"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileExtensionForType(c.type, table()), c.ext) << c.type;
}

TEST(ImapExportNames, MissingTableGivesNoExtensions) {
  // A table file that can't be read acts as an empty table, so exports go on without extensions.
  auto empty = MimeExtensionTable::load("/nonexistent/mime.types");
  EXPECT_EQ(empty.extensionFor("application/pdf"), "");
}

TEST(ImapExportNames, SystemTableKnowsCommonTypes) {
  if (!MimeExtensionTable::load("/etc/mime.types").extensionFor("application/pdf").size())
    GTEST_SKIP() << "no system MIME table";
  // Without a table argument the lookup uses the system's table, hence the skip above where none
  // is installed.
  EXPECT_EQ(fileExtensionForType("application/pdf"), ".pdf");
  EXPECT_EQ(fileExtensionForType("image/png"), ".png");
}

TEST(ImapExportNames, TrimContentID) {
  // One bracket is removed from each end, with spaces trimmed outside and inside, so "<<a>>" keeps
  // its inner pair. A lone opening bracket is dropped too.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"<logo1>", "logo1"}, {"  < logo1 >  ", "logo1"}, {"logo1", "logo1"},   {"<<a>>", "<a>"},
      {"<", ""},            {"<>", ""},                 {"  ", ""},            {"<a@b.c", "a@b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimContentID(c.in), c.out) << c.in;
}

TEST(ImapExportNames, PartFileNames) {
  // The part's own trimmed name wins and gets no extra extension. Otherwise the flag decides: with
  // it, the content id is the stem, or cid-image-N if the id is blank; without it, the id is
  // ignored and the name is attachment-N.
  struct Case {
    ImapMessagePart part;
    size_t n;
    bool cid;
    std::string_view name;
  } cases[] = {
      {part("  boleto.pdf ", "application/pdf"), 1, false, "boleto.pdf"},
      {part("", "application/pdf"), 1, false, "attachment-1.pdf"},
      {part("  ", "application/x-unknown"), 3, false, "attachment-3"},
      {part("", "image/png", "<logo1>"), 2, true, "logo1.png"},
      {part("", "image/png", "logo1"), 2, true, "logo1.png"},
      {part("", "image/png", " <> "), 2, true, "cid-image-2.png"},
      {part("", "image/png", "<logo1>"), 4, false, "attachment-4.png"},
      {part("foto.JPG", "image/jpeg", "<x>"), 1, true, "foto.JPG"},
  };
  for (const auto& c : cases) EXPECT_EQ(imapPartFileName(c.part, c.n, c.cid, table()), c.name) << c.name;
}

TEST(ImapExportNames, CidImagesAreInlineImagesWithAnId) {
  ImapParsedMessage message;
  message.attachments = {part("a.png", "image/png", "<att>")};
  message.inlineParts = {
      part("", "image/png", "<logo1>"), part("", "image/png", ""),       part("", "text/plain", "<t>"),
      part("", " IMAGE/GIF ", "<g>"),   part("", "image/jpeg", " <> "),
  };
  // Only two of the six parts qualify. The attachment is left out despite its id, and a blank id
  // such as " <> " counts as none. The ids come back untrimmed, brackets included.
  auto images = filterIMAPCIDImageParts(message);
  std::vector<std::string> ids;
  for (const auto& image : images) ids.push_back(image.contentId);
  EXPECT_EQ(ids, (std::vector<std::string>{"<logo1>", "<g>"}));
}

TEST(ImapExportNames, LookupSet) {
  // An empty list gives no set at all, while a list holding a blank entry gives a set containing
  // the empty string.
  EXPECT_FALSE(makeLookupSet({}).has_value());
  auto set = makeLookupSet({" BOLETO.PDF ", "<Logo1>", "AÇÃO.pdf", ""});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (std::set<std::string>{"boleto.pdf", "<logo1>", "ação.pdf", ""}));
  // The brackets stay, so they never match an id compared without them.
  EXPECT_FALSE(set->contains(exportLookupKey(trimContentID("<logo1>"))));
  EXPECT_TRUE(set->contains(exportLookupKey("Boleto.pdf")));
  // A byte that isn't valid UTF-8 passes through unchanged while the rest is lowercased. The
  // literal is split because A and B are hex digits and would otherwise join the escape.
  EXPECT_EQ(exportLookupKey("\xff" "AB"), "\xff" "ab");
}

TEST(ImapExportNames, SanitizedNamesStayOneElement) {
  // Only the last element after either slash survives, less a drive prefix: "C:\x\evil:n*.pdf"
  // becomes "evil:n*.pdf", then "evil-n-.pdf". Colons and stars turn into dashes; other reserved
  // and control characters vanish. Dot names are rejected after that removal, since ".?." only
  // then becomes "..". The fallback passes the same checks, so "." ends as "arquivo".
  struct Case {
    std::string_view name, fallback, out;
  } cases[] = {
      {"C:\\x\\evil:n*.pdf", "", "evil-n-.pdf"},
      {"/etc/passwd", "", "passwd"},
      {"a/b\\c.txt", "", "c.txt"},
      {"dir/sub/", "", "sub"},
      {"C:evil.pdf", "", "evil.pdf"},
      {"..", "boleto.pdf", "boleto.pdf"},
      {"../..", "", "arquivo"},
      {"x/..", "", "arquivo"},
      {".", ".", "arquivo"},
      {"", "", "arquivo"},
      {"  ", "logo1.png", "logo1.png"},
      {"what?\"<is>|this", "", "whatisthis"},
      {"?|", "", "arquivo"},
      {".?.", "", "arquivo"},
      {". ?", "", "arquivo"},
      {"tab\there\x7f\x01.pdf", "", "tabhere.pdf"},
      {"line\nbreak.pdf", "", "linebreak.pdf"},
      {"fatura de março.pdf", "", "fatura de março.pdf"},
      {".pdf", "", ".pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeExportFileName(c.name, c.fallback), c.out) << c.name;
}

TEST(ImapExportNames, LongNamesAreCutBetweenCharacters) {
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "ç";  // two bytes each
  struct Case {
    std::string name;
    std::string_view suffix;
  } cases[] = {
      {std::string(300, 'a') + ".pdf", ".pdf"},
      {"x" + accented + ".pdf", ".pdf"},
      {accented, "ç"},
      {std::string(300, 'b') + "." + std::string(100, 'e'), "b"},
  };
  for (const auto& c : cases) {
    auto out = sanitizeExportFileName(c.name, "");
    EXPECT_LE(out.size(), kMaxExportNameBytes);
    // Cutting inside a two-byte ç would leave invalid UTF-8, so the result may be one byte short
    // of the limit, but no more. A short extension is kept and the stem shortened; the 100-byte
    // one is given up.
    EXPECT_GE(out.size(), kMaxExportNameBytes - 1);
    EXPECT_TRUE(out.ends_with(c.suffix)) << out;
    EXPECT_TRUE(isValidUTF8(out)) << out;
  }
}

TEST(ImapExportNames, UniquePathNumbersBeforeTheLastDot) {
  const std::filesystem::path folder = "/out";
  // Numbering starts at 2 and goes before the last dot only, giving "archive.tar-2.gz". A name
  // with nothing before the dot takes "arquivo" as its stem once it needs a number.
  struct Case {
    std::string_view name;
    std::set<std::string> taken;
    std::string_view chosen;
  } cases[] = {
      {"boleto.pdf", {}, "boleto.pdf"},
      {"boleto.pdf", {"boleto.pdf"}, "boleto-2.pdf"},
      {"boleto.pdf", {"boleto.pdf", "boleto-2.pdf"}, "boleto-3.pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar-2.gz"},
      {".pdf", {".pdf"}, "arquivo-2.pdf"},
      {"README", {"README"}, "README-2"},
      {"  ", {}, "arquivo"},
      {"", {"arquivo"}, "arquivo-2"},
      {"../../etc/passwd", {}, "passwd"},
      {"..", {"arquivo"}, "arquivo-2"},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::filesystem::path& p) {
      // Every candidate must lie directly in the folder, even for names like "../../etc/passwd".
      EXPECT_EQ(p.parent_path(), folder);
      return c.taken.contains(p.filename().string());
    };
    auto path = uniqueExportPath(folder, c.name, exists);
    ASSERT_TRUE(path.has_value()) << c.name;
    EXPECT_EQ(*path, folder / c.chosen) << c.name;
  }
}

TEST(ImapExportNames, UniquePathGivesUpInsteadOfLoopingForever) {
  // With every name reported as taken, the search has to stop by itself and return an error.
  auto path = uniqueExportPath("/out", "a.pdf", [](const std::filesystem::path&) { return true; });
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().kind(), ErrorKind::InUse);
}

TEST(ImapExportNames, UniquePathSeesFilesFoldersAndDanglingLinks) {
  TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  std::ofstream(dir / "boleto.pdf") << "x";
  std::filesystem::create_directory(dir / "boleto-2.pdf");
  // The link's target doesn't exist, so a check that follows links would call this name free. The
  // link itself must count as taken, which moves the result on to number 4.
  std::filesystem::create_symlink(dir / "missing", dir / "boleto-3.pdf");
  auto path = uniqueExportPath(dir, "boleto.pdf");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir / "boleto-4.pdf");
}

}  // namespace
}  // namespace quorvel
