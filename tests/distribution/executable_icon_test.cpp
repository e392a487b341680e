#include "distribution/executable_icon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/icon_file.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::string le16(std::uint32_t v) {
  std::string out;
  putLE(out, v, 2);
  return out;
}
std::string le32(std::uint32_t v) {
  std::string out;
  putLE(out, v, 4);
  return out;
}
// PNG stores its numbers highest byte first, the reverse of the ICO fields above.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Signature and header chunk only: enough for the size, which is all that is read.
std::string pngOfSize(std::uint32_t w, std::uint32_t h) {
  // 13 is the length of the header chunk's data: 4 bytes of width, 4 of height and 5 more. Those 5
  // need an explicit count because they hold nul bytes, which would end a plain literal early. The
  // checksum is a fixed number and not computed, so these images suit only a reader that does not
  // verify it.
  return std::string(kPNGSignature) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5) +
         be32(0x12345678) + "rest";
}

// A directory entry whose length and offset are given as they stand, so a
// damaged one can be written too.
struct Entry {
  // Written as both width and height.
  std::uint8_t side;
  std::uint32_t length;
  std::uint32_t offset;
};
// The count is passed apart from the entries, so the header can announce images that the directory
// does not hold. Each entry takes 16 bytes: 4 of sides and padding, 2 and 2 for planes and depth,
// 4 of length and 4 of offset.
std::string icoWith(const std::vector<Entry>& entries, std::string_view data, std::uint32_t count) {
  std::string out = le16(0) + le16(1) + le16(count);
  for (const auto& e : entries)
    out += std::string{static_cast<char>(e.side), static_cast<char>(e.side), 0, 0} + le16(1) + le16(32) +
           le32(e.length) + le32(e.offset);
  return out.append(data);
}
// Images laid out one after the other behind the directory.
std::string icoOfImages(const std::vector<std::string>& images) {
  std::vector<Entry> entries;
  std::string data;
  // Offsets count from the start of the file, behind the 6-byte header and 16 bytes for each
  // entry. Three images start at 54, so one of 11 bytes there puts the next at 65.
  const auto start = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // The sides go 16, 32, 64 so that entries differ. From the fifth image on the shift no longer
    // fits in a byte and gives 0.
    entries.push_back({static_cast<std::uint8_t>(16 << i), static_cast<std::uint32_t>(images[i].size()),
                       start + static_cast<std::uint32_t>(data.size())});
    data += images[i];
  }
  return icoWith(entries, data, static_cast<std::uint32_t>(images.size()));
}

// Records every call; on commit it appends what was written to the file (when
// there is one), so a committed update shows in the bytes read back.
class RecordingResources : public ExecutableResources {
 public:
  std::vector<std::string> calls;
  std::vector<ExecutableResource> written;
  fs::path file;
  // The file as it was before any update; empty when it could not be read, as with the made-up
  // paths.
  std::optional<std::string> bytesAtBegin;
  bool failBegin = false;
  // Counts accepted updates from 0, so 1 refuses the second call; -1 matches none.
  int failUpdateAt = -1;
  bool failCommit = false;

  Status begin(const fs::path& executable) override {
    calls.push_back("begin");
    file = executable;
    if (auto b = readFile(executable)) bytesAtBegin = *b;
    if (failBegin) return fail("begin refused");
    return {};
  }
  Status update(std::uint16_t type, std::uint16_t id, std::uint16_t language, std::string_view data) override {
    calls.push_back("update " + std::to_string(type) + " " + std::to_string(id) + " " + std::to_string(language));
    // The call is already noted but the data is not yet stored, so a refused update shows in calls
    // and is absent from written.
    if (static_cast<int>(written.size()) == failUpdateAt) return fail("update refused");
    written.push_back({type, id, language, std::string(data)});
    return {};
  }
  Status commit() override {
    calls.push_back("commit");
    if (failCommit) return fail("commit refused");
    // Many tests pass a path where no file exists; the commit then succeeds without writing, and
    // only the calls matter.
    if (!fs::exists(file)) return {};
    auto bytes = readFile(file);
    if (!bytes) return std::unexpected(bytes.error());
    // An image of id 100 is appended as "|3:100:" and its data, the form the PrepareBase tests
    // search for.
    for (const auto& r : written) *bytes += "|" + std::to_string(r.type) + ":" + std::to_string(r.id) + ":" + r.data;
    return writeFile(file, *bytes);
  }
  void discard() override { calls.push_back("discard"); }
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "executable-icon-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal.
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(IcoFromPNG, HeaderFromThePNGSizeThenThePNGUnchanged) {
  // An ICO side is one byte, and 0 stands for 256. Larger sides are stored as 0 too: 512 by 512
  // gives 0 and 0, while 256 by 100 gives 0 and 100.
  struct Case {
    std::uint32_t w, h;
    unsigned char wByte, hByte;
  };
  for (const Case c : {Case{16, 16, 16, 16}, Case{512, 512, 0, 0}, Case{256, 100, 0, 100}, Case{255, 1, 255, 1}}) {
    const std::string png = pngOfSize(c.w, c.h);
    auto ico = icoFromPNG(png);
    ASSERT_TRUE(ico) << c.w;
    // 22 is the offset of the image: 6 bytes of header and the single 16-byte entry. The PNG
    // follows unchanged.
    const std::string expected = le16(0) + le16(1) + le16(1) +
                                 std::string{static_cast<char>(c.wByte), static_cast<char>(c.hByte), 0, 0} + le16(1) +
                                 le16(32) + le32(static_cast<std::uint32_t>(png.size())) + le32(22) + png;
    EXPECT_EQ(*ico, expected) << c.w << "x" << c.h;
  }
}

TEST(IcoFromPNG, NoPNGIsRefused) {
  std::string wrongChunk = pngOfSize(16, 16);
  // Byte 12 is the first letter of the chunk name, after 8 bytes of signature and 4 of length.
  wrongChunk[12] = 'X';
  // The other refusals are a foreign format, a width of 0, a height above the 31 bits PNG allows,
  // and a file cut at 30 bytes, before the header chunk's checksum is complete.
  for (const std::string& bytes : {std::string("GIF89a not a png at all, long enough......."), wrongChunk,
                                   pngOfSize(0, 16), pngOfSize(16, 0x80000000u), pngOfSize(16, 16).substr(0, 30)}) {
    auto ico = icoFromPNG(bytes);
    ASSERT_FALSE(ico);
    EXPECT_EQ(ico.error().text(), kInvalidPNGText);
  }
}

TEST(IconResources, EachImageThenTheGroupOfFourteenByteEntries) {
  const std::vector<std::string> images = {"first-image", "second", "the third image"};
  const std::string ico = icoOfImages(images);
  auto layout = iconResources(ico);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->size(), 4u);
  for (std::uint16_t i = 0; i < 3; ++i)
    EXPECT_EQ((*layout)[i], (ExecutableResource{3, static_cast<std::uint16_t>(100 + i), 1033, images[i]}));
  const auto& group = (*layout)[3];
  EXPECT_EQ(group.type, 14);
  EXPECT_EQ(group.id, 1);
  EXPECT_EQ(group.language, 1033);
  // 6 bytes of header and three entries of 14.
  ASSERT_EQ(group.data.size(), 6u + 42u);
  std::string expected = ico.substr(0, 6);
  // A group entry is the first 12 bytes of the file's entry with the 4-byte offset replaced by the
  // 2-byte id of the image resource. The ids must therefore match those given to the images, 100 +
  // i.
  for (std::uint32_t i = 0; i < 3; ++i) expected += ico.substr(6 + 16 * i, 12) + le16(100 + i);
  EXPECT_EQ(group.data, expected);
}

TEST(IconResources, DamagedFilesAreRefusedBeforeAnyUpdate) {
  const std::string good = icoOfImages({"image"});
  std::string reserved = good, type = good;
  reserved[0] = 1;
  type[2] = 2;
  // More images than the ids 100 + i can number, each entry in bounds.
  const std::uint32_t tooMany = 0xffff - 100 + 2;
  // All entries point at the same byte inside the file, which leaves the number of images as the
  // only reason to refuse it.
  const std::string wrapping =
      icoWith(std::vector<Entry>(tooMany, Entry{16, 1, 6}), "", tooMany);
  struct Case {
    const char* name;
    std::string ico;
  };
  // The bounds are missed narrowly: the cut directory lacks one byte, and the second image asks
  // for 10 bytes at 40 in a file of 44. The offset 0xffffffff plus a length of 2 is 1 in 32-bit
  // arithmetic, which would pass a check done without wider numbers.
  const Case cases[] = {
      {"short", "\0\0\1\0"},
      {"reserved", reserved},
      {"type", type},
      {"no images", icoWith({}, "data", 0)},
      {"directory cut", good.substr(0, 6 + 15)},
      {"zero length", icoWith({{16, 0, 22}}, "x", 1)},
      {"second image past the end", icoWith({{16, 2, 38}, {32, 10, 40}}, "abcdef", 2)},
      {"offset wraps 32 bits", icoWith({{16, 2, 0xffffffffu}}, "ab", 1)},
      {"ids wrap", wrapping},
  };
  for (const auto& c : cases) {
    auto layout = iconResources(c.ico);
    ASSERT_FALSE(layout) << c.name;
    EXPECT_EQ(layout.error().text(), kInvalidIconFileText) << c.name;
    RecordingResources resources;
    // The path need not exist: the icon file is judged before begin, as the empty list of calls
    // proves.
    auto applied = applyExecutableIconData("/nowhere/app.exe", c.ico, resources);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().text(), kInvalidIconFileText) << c.name;
    EXPECT_TRUE(resources.calls.empty()) << c.name;
  }
  // The largest count whose ids still fit is taken.
  const std::uint32_t most = tooMany - 1;
  auto layout = iconResources(icoWith(std::vector<Entry>(most, Entry{16, 1, 6}), "", most));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->at(most - 1).id, 0xffff);
}

// A refused begin leaves nothing open, so no discard follows it. After a begin that succeeded, a
// refused update or commit must end in discard, and no further update is tried.
TEST(ApplyExecutableIconData, CommitsOnlyWhenEveryCallSucceeded) {
  const std::string ico = icoOfImages({"one", "two"});
  struct Case {
    const char* name;
    bool failBegin;
    // The images come before the group, so with two images 1 hits the second one and 2 hits the
    // group.
    int failUpdateAt;
    bool failCommit;
    std::vector<std::string> calls;
    const char* error;
  };
  const std::string i100 = "update 3 100 1033", i101 = "update 3 101 1033", g1 = "update 14 1 1033";
  const Case cases[] = {
      {"success", false, -1, false, {"begin", i100, i101, g1, "commit"}, nullptr},
      {"begin", true, -1, false, {"begin"}, "begin refused"},
      {"second image", false, 1, false, {"begin", i100, i101, "discard"}, "update refused"},
      {"group", false, 2, false, {"begin", i100, i101, g1, "discard"}, "update refused"},
      {"commit", false, -1, true, {"begin", i100, i101, g1, "commit", "discard"}, "commit refused"},
  };
  for (const auto& c : cases) {
    RecordingResources resources;
    resources.failBegin = c.failBegin;
    resources.failUpdateAt = c.failUpdateAt;
    resources.failCommit = c.failCommit;
    auto applied = applyExecutableIconData("/nowhere/app.exe", ico, resources);
    EXPECT_EQ(resources.calls, c.calls) << c.name;
    EXPECT_EQ(resources.file, fs::path("/nowhere/app.exe")) << c.name;
    if (c.error) {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error().text(), c.error) << c.name;
    } else {
      EXPECT_TRUE(applied) << c.name;
    }
  }
}

// logo.ico wins when both files exist. Without it, or when a folder bears that name, logo.png is
// wrapped, so the image resource holds the PNG bytes themselves.
TEST(ApplyAppIconToExecutable, IcoFirstThenThePNGWrapped) {
  const std::string png = pngOfSize(48, 48);
  const std::string ico = icoOfImages({"from-the-ico"});
  struct Case {
    const char* name;
    bool hasIco, icoIsFolder, hasPng;
    std::optional<std::string> image;  // what RT_ICON 100 holds; none: the error
    std::string_view error;
  };
  const Case cases[] = {
      {"both", true, false, true, "from-the-ico", {}},
      {"png only", false, false, true, png, {}},
      {"ico a folder", true, true, true, png, {}},
      {"none", false, false, false, std::nullopt, kLogoNotFoundText},
  };
  for (const auto& c : cases) {
    TempFolder app;
    if (c.hasIco) {
      if (c.icoIsFolder)
        fs::create_directory(app.path() / "logo.ico");
      else {
        ASSERT_TRUE(writeFile(app.path() / "logo.ico", ico));
      }
    }
    if (c.hasPng) {
      ASSERT_TRUE(writeFile(app.path() / "logo.png", png));
    }
    EXPECT_EQ(distributionHasAppIcon(app.path()), c.hasPng || (c.hasIco && !c.icoIsFolder)) << c.name;
    RecordingResources resources;
    auto applied = applyAppIconToExecutable(app.path() / "base.exe", app.path(), resources);
    if (!c.image) {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error().text(), c.error) << c.name;
      EXPECT_TRUE(resources.calls.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(applied) << c.name;
    // One image and its group.
    ASSERT_EQ(resources.written.size(), 2u) << c.name;
    EXPECT_EQ(resources.written[0].data, *c.image) << c.name;
  }
}

// Points TMPDIR at a folder of its own, so that anything the code under test leaves behind can be
// seen. Both folders are made before SetUp changes the variable, so app_ does not lie inside tmp_
// and count as a leftover.
class PrepareBase : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    // Copied at once, because setenv may invalidate the pointer from getenv. An unset variable
    // stays an empty optional, so TearDown unsets it again and does not set it to "".
    if (old) oldTmp_ = old;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_)
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  bool tmpEmpty() const { return fs::is_empty(tmp_.path()); }

  TempFolder tmp_, app_;
  std::optional<std::string> oldTmp_;
  // The length is spelled out because of the nul inside: 15 bytes before it, the nul, and 10 after
  // it make 26. Code that treated the base as a C string would lose the tail.
  const std::string base_ = std::string("\x7f" "ELF base bytes\0with a nul", 26);
};

TEST_F(PrepareBase, AppliedOnlyWhenTheWholeUpdateSucceeded) {
  struct Case {
    const char* name;
    std::optional<std::string> png;  // none: no logo at all
    bool failUpdate;
    bool applied;
    bool error;
  };
  // Having no logo is a normal outcome without an error, while a bad logo or a failed update
  // reports one. In the cases without an icon the caller still gets the base bytes to work with.
  const Case cases[] = {
      {"no logo", std::nullopt, false, false, false},
      {"logo", pngOfSize(64, 64), false, true, false},
      {"logo.png that is no PNG", std::string("not a png, just some text of enough length"), false, false, true},
      {"update fails", pngOfSize(64, 64), true, false, true},
  };
  for (const auto& c : cases) {
    // The app folder is shared by the cases, so the logo of the previous one has to go first.
    fs::remove(app_.path() / "logo.png");
    if (c.png) {
      ASSERT_TRUE(writeFile(app_.path() / "logo.png", *c.png));
    }
    RecordingResources resources;
    if (c.failUpdate) resources.failUpdateAt = 0;
    const PreparedExecutable out = prepareDistributionBaseExecutable(base_, app_.path(), resources);
    EXPECT_EQ(out.iconApplied, c.applied) << c.name;
    EXPECT_EQ(out.error.has_value(), c.error) << c.name;
    if (c.applied) {
      // The recorder appends on commit, so the base must still stand at the front, nul included.
      EXPECT_EQ(out.bytes.substr(0, base_.size()), base_) << c.name;
      EXPECT_NE(out.bytes.find("|3:100:" + *c.png), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(out.bytes, base_) << c.name;
    }
    if (!resources.calls.empty()) {
      // The update worked on a private copy of the base, gone afterwards.
      EXPECT_EQ(resources.bytesAtBegin, base_) << c.name;
      EXPECT_EQ(resources.file.filename(), "base.exe") << c.name;
      EXPECT_EQ(resources.file.parent_path().parent_path(), tmp_.path()) << c.name;
      EXPECT_TRUE(resources.file.parent_path().filename().string().starts_with("quorvel-dist-icon-")) << c.name;
    }
    EXPECT_TRUE(tmpEmpty()) << c.name;
  }
}

TEST_F(PrepareBase, ThisSystemsExecutablesGetNoIcon) {
  ASSERT_TRUE(writeFile(app_.path() / "logo.ico", icoOfImages({"image"})));
  // The logo is a valid icon file, so the error has to come from the system's own resource writer.
  // The base is returned all the same.
  const PreparedExecutable out = prepareDistributionBaseExecutable(base_, app_.path(), systemExecutableResources());
  EXPECT_FALSE(out.iconApplied);
  EXPECT_EQ(out.bytes, base_);
  EXPECT_TRUE(out.error.has_value());
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
}  // namespace quorvel
