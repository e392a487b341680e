/*
 * Checks the reading of ZIP archives: which entry paths are accepted, what a listing leaves out,
 * which limits refuse an archive, and how contents are streamed or written to disk. Test archives
 * are built with libzip from a list of items, read back as bytes and opened from memory through
 * the fixture. Some are altered or given unusual file types first, so that they hold what an
 * ordinary archive would not.
 */
#include "base/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A name ending in a slash becomes a folder entry, and its data is then not used. The mode carries
// the file type as well as the permissions, which is how links and pipes are described.
struct Item {
  std::string name;
  std::string data = {};
  std::uint32_t mode = S_IFREG | 0644;
  bool rawName = false;  // stored without the UTF-8 mark, bytes as given
};

// Archive bytes as libzip writes them, through a file in `scratch`.
std::string archiveOf(const fs::path& scratch, const std::vector<Item>& items) {
  const fs::path path = scratch / "building.zip";
  int code = 0;
  // ZIP_TRUNCATE discards whatever is at the path, so each archive starts empty.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& item : items) {
    const zip_flags_t names = item.rawName ? ZIP_FL_ENC_RAW : ZIP_FL_ENC_UTF_8;
    zip_int64_t index = -1;
    if (item.name.ends_with('/')) {
      index = zip_dir_add(z, item.name.c_str(), names);
    } else {
      // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
      // items must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(z, item.data.data(), item.data.size(), 0);
      index = zip_file_add(z, item.name.c_str(), src, names);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    // Unix keeps the mode in the upper 16 bits of the external attributes: a regular file with
    // 0644 is 0x81A4 and is stored as 0x81A40000. Without this step the link and the pipe would
    // not be marked as such.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, item.mode << 16);
  }
  // The archive is written out here, so reading the file has to wait until this succeeds.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  auto bytes = readFile(path);
  fs::remove(path);
  if (!bytes) throw std::runtime_error("read");
  return *bytes;
}

std::vector<std::string> pathsOf(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(ZipEntryPath, EachRuleSetKeepsOnlyPathsInsideTheFolder) {
  const ZipPathRules plain{};
  const ZipPathRules strict{.strictElements = true};
  const ZipPathRules resolving{.backslashSeparates = false, .resolveDotDot = true};
  const ZipPathRules literalBackslash{.backslashSeparates = false};
  struct Case {
    const char* name;
    const ZipPathRules& rules;
    std::optional<std::string> want;
  };
  // The plain rules drop empty and "." elements and refuse a name with ".." anywhere, even "a..b".
  // The strict ones refuse those elements instead of dropping them. When ".." is resolved it
  // removes the element before it: "x/./y/../z" keeps x, adds y, drops y and adds z, giving "x/z".
  // A result that climbs above the folder or ends up empty is refused, and a leading backslash is
  // refused even where it does not separate.
  const Case cases[] = {
      {"css/site.css", plain, "css/site.css"},
      {"a\\b.txt", plain, "a/b.txt"},
      {"a\\b.txt", literalBackslash, "a\\b.txt"},
      {"./a//b/", plain, "a/b"},
      {"/etc/passwd", plain, std::nullopt},
      {"\\etc\\passwd", literalBackslash, std::nullopt},
      {"../x", plain, std::nullopt},
      {"a/../../x", plain, std::nullopt},
      {"a..b", plain, std::nullopt},
      {"./.", plain, std::nullopt},
      {"", plain, std::nullopt},
      {"a/./b", strict, std::nullopt},
      {"a//b", strict, std::nullopt},
      {"a/b", strict, "a/b"},
      {"a/../b", resolving, "b"},
      {"a/../../b", resolving, std::nullopt},
      {"..", resolving, std::nullopt},
      {"a/..", resolving, std::nullopt},
      {"x/./y/../z", resolving, "x/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(zipEntryPath(c.name, c.rules), c.want) << c.name;
  // Kept out of the table because its names are C strings, which would end at the zero byte and
  // test only "a".
  EXPECT_EQ(zipEntryPath(std::string_view("a\0b", 3), plain), std::nullopt);
}

class ZipReaderTest : public ::testing::Test {
 protected:
  // The bytes are held by the fixture so that they outlast this call and stay there while the
  // returned reader is used. A second call replaces them, so finish with the earlier reader first.
  ZipReader open(const std::vector<Item>& items) {
    bytes_ = archiveOf(scratch_.path(), items);
    auto reader = ZipReader::openMemory(bytes_);
    if (!reader) throw std::runtime_error(reader.error().text());
    return std::move(*reader);
  }
  TempDir scratch_;
  std::string bytes_;
};

TEST_F(ZipReaderTest, ListingPassesOverWhatCouldNotBeWrittenSafely) {
  // Only three of these nine survive. The link, the pipe, the name that is not UTF-8 and the path
  // with ".." are passed over, as are the entry outside the prefix and "app/" itself, whose path
  // is empty once the prefix is removed.
  auto reader = open({{"app/index.html", "<p>"},
                      {"app/css/", "", S_IFDIR | 0755},
                      {"app/link", "/etc/passwd", S_IFLNK | 0777},
                      {"app/fifo", "", S_IFIFO | 0644},
                      {"app/\xff\xfe.txt", "x", S_IFREG | 0644, true},
                      {"app/../fora.txt", "x"},
                      {"app/", "", S_IFDIR | 0755},
                      {"outro/a.txt", "x"},
                      {"app/Index.HTML", "twin"}});
  ZipEntryRules rules;
  rules.prefix = "app/";
  rules.paths = ZipPathRules{};
  auto all = listZipEntries(reader.get(), rules);
  ASSERT_TRUE(all) << all.error().text();
  // Paths come back without the prefix and without a folder's closing slash, so the folder flag is
  // what tells "css" from a file.
  EXPECT_EQ(pathsOf(*all), (std::vector<std::string>{"index.html", "css", "Index.HTML"}));
  EXPECT_TRUE((*all)[1].folder);

  rules.skipCaseTwins = true;
  auto noTwins = listZipEntries(reader.get(), rules);
  ASSERT_TRUE(noTwins);
  // Of two names that differ only in case, the first in the archive is kept.
  EXPECT_EQ(pathsOf(*noTwins), (std::vector<std::string>{"index.html", "css"}));
}

TEST_F(ZipReaderTest, DeclaredSizesAreCheckedBeforeAnythingIsRead) {
  // 4000 bytes stay below the total limit of 5000, so only the compression ratio can refuse this
  // entry.
  const std::string zeros(4000, '\0');
  const std::string floorZeros(1000, '\0');
  const std::string underFloor(999, '\0');
  std::string varied;
  // Varied bytes compress poorly enough to pass the ratio check. One such entry fits the total
  // limit, but two declare 6000 bytes and exceed it.
  for (int i = 0; i < 3000; ++i) varied += static_cast<char>((i * 7919) >> 3);
  const ZipLimits limits{.maxEntries = 4, .maxDeclaredTotal = 5000, .maxRatio = 20, .ratioFloor = 1000};
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string want;  // empty: accepted
  };
  // The ratio counts from 1000 bytes on, that size included. Entries of 999 bytes cannot slip past
  // by number: the first is accepted, but with the second the sum is 1998, and the error names
  // 2.bin.
  const Case cases[] = {
      {"ordinary", {{"a.txt", "texto"}, {"b.bin", varied}}, ""},
      {"too many", {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5"}}, "mais de 4 entradas"},
      {"too large in all", {{"a.bin", varied}, {"b.bin", varied}}, "conteúdo descompactado acima de 5000 bytes"},
      {"a bomb", {{"a.txt", "texto"}, {"bomb.bin", zeros}}, "taxa de compressão suspeita em bomb.bin"},
      {"exactly the floor", {{"bomb.bin", floorZeros}}, "taxa de compressão suspeita em bomb.bin"},
      {"many just under the floor",
       {{"1.bin", underFloor}, {"2.bin", underFloor}, {"3.bin", underFloor}},
       "taxa de compressão suspeita em 2.bin"},
  };
  for (const auto& c : cases) {
    auto reader = open(c.items);
    ZipEntryRules rules;
    rules.limits = limits;
    auto entries = listZipEntries(reader.get(), rules);
    if (c.want.empty()) {
      EXPECT_TRUE(entries) << c.what << ": " << entries.error().text();
      continue;
    }
    ASSERT_FALSE(entries) << c.what;
    EXPECT_EQ(entries.error().text(), c.want) << c.what;
    EXPECT_EQ(entries.error().kind(), ErrorKind::Invalid) << c.what;
  }
}

// The archive with the uncompressed size of its only entry declared smaller
// than its data, in the local header and in the central directory alike.
std::string withUnderstatedSize(std::string bytes, std::uint32_t declared) {
  auto patch = [&](std::string_view signature, std::size_t offset) {
    const auto at = bytes.find(signature);
    if (at == std::string::npos) throw std::runtime_error("no header");
    std::memcpy(bytes.data() + at + offset, &declared, sizeof declared);  // little-endian, as ZIP stores it
  };
  // The uncompressed size lies 22 bytes into a local header and 24 into a central one, which has
  // an extra two-byte field near its start. Both must change, so that the two declarations agree.
  patch("PK\x03\x04", 22);
  patch("PK\x01\x02", 24);
  return bytes;
}

TEST_F(ZipReaderTest, StreamingStopsAtTheDeclaredSizeAndTheBudget) {
  const std::string text(100000, 'a');
  bytes_ = withUnderstatedSize(archiveOf(scratch_.path(), {{"big.txt", text}}), 10);
  auto understated = ZipReader::openMemory(bytes_);
  ASSERT_TRUE(understated) << understated.error().text();
  auto entry = zipEntryAt(understated->get(), 0);
  ASSERT_TRUE(entry);
  std::string got;
  auto s = streamZipEntry(understated->get(), *entry, nullptr, [&](std::string_view chunk) -> Status {
    got.append(chunk);
    return ok();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "big.txt maior que o declarado");
  // The chunk that goes past the declared 10 bytes is refused before the callback sees it, so
  // nothing was collected.
  EXPECT_TRUE(got.empty());

  auto reader = open({{"big.txt", text}, {"small.txt", "abc"}});
  auto entries = listZipEntries(reader.get());
  ASSERT_TRUE(entries);
  // One budget is shared by both writes. It allows 100002 bytes: big.txt uses 100000, and the 2
  // left are too few for the 3 bytes of small.txt.
  ZipByteBudget budget(text.size() + 2, "passou do limite");
  const fs::path target = scratch_.path() / "big.txt";
  ASSERT_TRUE(writeZipEntryFile(reader.get(), (*entries)[0], target, 0640, &budget));
  EXPECT_EQ(*readFile(target), text);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto over = writeZipEntryFile(reader.get(), (*entries)[1], scratch_.path() / "small.txt", 0644, &budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "passou do limite");

  // The limit is inclusive: 3 bytes pass with a limit of 3 and fail with 2, and the failure
  // carries the message the caller gave.
  EXPECT_EQ(*readZipEntryText(reader.get(), (*entries)[1], 3, "grande"), "abc");
  auto tooLarge = readZipEntryText(reader.get(), (*entries)[1], 2, "grande");
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text(), "grande");
}

TEST_F(ZipReaderTest, AFileIsNeverWrittenThroughALinkAtItsPlace) {
  auto reader = open({{"a.txt", "de fora"}});
  auto entries = listZipEntries(reader.get());
  ASSERT_TRUE(entries);
  const fs::path victim = scratch_.path() / "alvo.txt";
  ASSERT_TRUE(writeFile(victim, "original"));
  const fs::path target = scratch_.path() / "a.txt";
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  EXPECT_FALSE(writeZipEntryFile(reader.get(), (*entries)[0], target, 0644, nullptr));
  // The refusal alone is not enough, since opening through the link could already have emptied the
  // file it points to.
  EXPECT_EQ(*readFile(victim), "original");
}

TEST_F(ZipReaderTest, OpeningTellsWhatIsWrong) {
  const fs::path junk = scratch_.path() / "junk.zip";
  ASSERT_TRUE(writeFile(junk, "não é zip"));
  auto chosen = ZipReader::openChosen(junk);
  ASSERT_FALSE(chosen);
  // Only the beginning is compared, because the detail after the colon varies with the cause.
  EXPECT_TRUE(chosen.error().text().starts_with("o arquivo selecionado não é um ZIP válido: ")) << chosen.error().text();
  EXPECT_EQ(chosen.error().kind(), ErrorKind::Invalid);
  auto missing = ZipReader::openChosen(scratch_.path() / "nada.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(ZipReader::openMemory("PK nothing"));
}

}  // namespace
}  // namespace quorvel
