// Saving parts into a folder and the UID sets of the message actions, apart
// from any server.
#include "skills/imap_message_actions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_io.h"
#include "skills/imap_export_names.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The UIDs are sorted and duplicates dropped before neighbours are joined, so 9, 3, 3 gives "3,9".
// A run of two is already written as a range, as 1:2 shows, and an empty list gives an empty text.
// The last row ends at the largest uint32_t, where stepping on to a next UID would wrap to 0.
TEST(ImapUidSet, WritesRunsAsRanges) {
  const std::pair<std::vector<uint32_t>, std::string_view> cases[] = {
      {{3, 4, 5, 9}, "3:5,9"},
      {{9, 3, 3}, "3,9"},
      {{}, ""},
      {{7}, "7"},
      {{1, 2, 4, 5, 7}, "1:2,4:5,7"},
      {{4294967295u, 4294967294u}, "4294967294:4294967295"},
  };
  for (const auto& [uids, want] : cases) EXPECT_EQ(imapUidSet(uids), want);
}

// Bytes that come in two pieces, the second of which may fail.
class TwoPieces final : public ImapPartContent {
 public:
  TwoPieces(std::string first, std::string second, bool failSecond)
      : first_(std::move(first)), second_(std::move(second)), failSecond_(failSecond) {}
  size_t size() const override { return first_.size() + second_.size(); }
  // The first piece has already reached the sink when the failure comes, so the saver is caught
  // with part of the bytes delivered. A refusal from the sink itself is passed straight back.
  Status write(const std::function<Status(std::string_view)>& sink) const override {
    if (auto s = sink(first_); !s) return s;
    if (failSecond_) return fail("a mensagem acabou no meio da parte");
    return sink(second_);
  }

 private:
  std::string first_, second_;
  bool failSecond_;
};

// Cuts the bytes at half their length, rounded down: "first file" becomes "first" and " file".
ImapMessagePart part(std::string name, std::string type, std::string bytes, bool failing = false) {
  return {std::move(name), std::move(type), "",
          std::make_shared<TwoPieces>(bytes.substr(0, bytes.size() / 2), bytes.substr(bytes.size() / 2), failing)};
}

TEST(SaveIMAPParts, AFailingPartEndsTheSavingAndLeavesNoHalfFile) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());  // a folder the user would save into
  std::vector<ImapMessagePart> parts = {part("a.pdf", "application/pdf", "first file"),
                                        part("b.pdf", "application/pdf", "second file", true),
                                        part("c.pdf", "application/pdf", "never reached")};
  auto saved = saveIMAPParts(parts, dir.path(), std::nullopt, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "a mensagem acabou no meio da parte");
  // A file completed before the failure stays on disk; the failing part and those after it are
  // absent.
  EXPECT_EQ(readFile(dir.path() / "a.pdf").value_or(""), "first file");
  EXPECT_FALSE(fs::exists(dir.path() / "b.pdf"));
  EXPECT_FALSE(fs::exists(dir.path() / "c.pdf"));
}

// Names are compared trimmed and without regard to case, so "nota.txt" picks " Nota.TXT ". The
// part with null content is passed over without an error, even when it is asked for by name.
TEST(SaveIMAPParts, SelectsByTheOwnNameOnlyAndSkipsAbsentParts) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  std::vector<ImapMessagePart> parts = {part("", "application/pdf", "unnamed"),
                                        {"gone.pdf", "application/pdf", "", nullptr},
                                        part(" Nota.TXT ", "text/plain", "nota")};
  // The generated name of the first part does not select it.
  auto some = saveIMAPParts(parts, dir.path(), makeLookupSet({"attachment-1.pdf", "nota.txt", "gone.pdf"}), false);
  ASSERT_TRUE(some) << some.error().text();
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0]["file_name"], "Nota.TXT");
  EXPECT_EQ((*some)[0]["size_bytes"], 4);
  // The first call left Nota.TXT in the folder, so this one must put the same part beside it as
  // Nota-2.TXT instead of overwriting it.
  auto all = saveIMAPParts(parts, dir.path(), std::nullopt, false);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["file_name"], "attachment-1.pdf");
  EXPECT_EQ((*all)[1]["file_name"], "Nota-2.TXT");
  EXPECT_EQ(readFile(dir.path() / "attachment-1.pdf").value_or(""), "unnamed");
}

}  // namespace
}  // namespace quorvel
