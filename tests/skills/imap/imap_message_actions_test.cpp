// Saving parts into a folder and the UID sets of the message actions, apart
// from any server.
#include "skills/imap/imap_message_actions.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/file_io.h"
#include "base/paths.h"
#include "skills/imap/imap_export_names.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// imapUidSet sorts and drops repeats before it looks for runs: {9, 3, 3} becomes 3, 9 and is
// written "3,9". The last case is a run that ends on the largest uint32_t, so looking for the next
// UID must not wrap round to 0.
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
  Status write(const std::function<Status(std::string_view)>& sink) const override {
    if (auto s = sink(first_); !s) return s;
    // By now the sink has taken the first half, so the saver is left with partial bytes that it
    // has to discard.
    if (failSecond_) return fail("a mensagem acabou no meio da parte");
    return sink(second_);
  }

 private:
  std::string first_, second_;
  bool failSecond_;
};

// The bytes are cut in the middle, so "first file" arrives as two pieces of five. With failing
// set, the second piece is replaced by an error.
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
  // With std::nullopt there is no selection by name, and each part that has content is tried in
  // order.
  auto saved = saveIMAPParts(parts, dir.path(), std::nullopt, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "a mensagem acabou no meio da parte");
  // A part finished before the error stays on disk, although the call as a whole reports failure.
  EXPECT_EQ(readFile(dir.path() / "a.pdf").value_or(""), "first file");
  EXPECT_FALSE(fs::exists(dir.path() / "b.pdf"));
  EXPECT_FALSE(fs::exists(dir.path() / "c.pdf"));
}

TEST(SaveIMAPParts, SelectsByTheOwnNameOnlyAndSkipsAbsentParts) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // One part has no name, one has a name but null content, and one has a name with spaces around
  // it and mixed case.
  std::vector<ImapMessagePart> parts = {part("", "application/pdf", "unnamed"),
                                        {"gone.pdf", "application/pdf", "", nullptr},
                                        part(" Nota.TXT ", "text/plain", "nota")};
  // The generated name of the first part does not select it.
  auto some = saveIMAPParts(parts, dir.path(), makeLookupSet({"attachment-1.pdf", "nota.txt", "gone.pdf"}), false);
  ASSERT_TRUE(some) << some.error().text();
  ASSERT_EQ(some->size(), 1u);
  // Matching ignores case and the outer spaces, but the file keeps the sender's capitals: "
  // Nota.TXT " is found by "nota.txt" and saved as "Nota.TXT".
  EXPECT_EQ((*some)[0]["file_name"], "Nota.TXT");
  EXPECT_EQ((*some)[0]["size_bytes"], 4);
  auto all = saveIMAPParts(parts, dir.path(), std::nullopt, false);
  ASSERT_TRUE(all) << all.error().text();
  // The part with null content is passed over without an error, whether or not it was asked for by
  // name.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["file_name"], "attachment-1.pdf");
  // The first save already took "Nota.TXT" in this folder. The counter goes before the extension
  // and the older file is not overwritten.
  EXPECT_EQ((*all)[1]["file_name"], "Nota-2.TXT");
  EXPECT_EQ(readFile(dir.path() / "attachment-1.pdf").value_or(""), "unnamed");
}

// Bytes written up to a point, where the save tells the test and waits to be killed.
class PausingPart final : public ImapPartContent {
 public:
  PausingPart(std::string bytes, size_t pauseAt, int told) : bytes_(std::move(bytes)), pauseAt_(pauseAt), told_(told) {}
  size_t size() const override { return bytes_.size(); }
  Status write(const std::function<Status(std::string_view)>& sink) const override {
    // A pauseAt of 0 hands over an empty piece and one equal to the size hands over everything, so
    // both ends of the write are covered.
    if (auto s = sink(std::string_view(bytes_).substr(0, pauseAt_)); !s) return s;
    const char c = 'p';
    // If the byte cannot be sent the child ends, and the parent's read returns 0 instead of
    // blocking for good.
    if (::write(told_, &c, 1) != 1) ::_exit(1);
    // pause() returns after a handled signal, hence the loop. write() never returns from here, so
    // the save cannot reach its last step.
    for (;;) ::pause();
  }

 private:
  std::string bytes_;
  size_t pauseAt_;
  int told_;
};

// Directory order is unspecified, so the names are sorted. Hidden files are listed too, which
// means a leftover temporary file would also show up.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A save killed at any point, or cut by a full disk, leaves nothing under the
// attachment's name: the next save takes the name itself, not "big-2.bin".
TEST(SaveIMAPParts, AKilledOrFullDiskSaveLeavesNoFileUnderTheName) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  const fs::path folder = dir.path() / "anexos";
  ASSERT_TRUE(makeDirs(folder));
  const std::string bytes(4 << 20, 'm');
  for (size_t pauseAt : {size_t{0}, size_t{1}, bytes.size() / 2, bytes.size()}) {
    SCOPED_TRACE(pauseAt);
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    // The child must leave through _exit: returning would run the rest of the test twice and
    // destroy its copies of the parent's objects.
    if (saver == 0) {
      ::close(told[0]);
      std::vector<ImapMessagePart> parts = {
          {"big.bin", "application/octet-stream", "", std::make_shared<PausingPart>(bytes, pauseAt, told[1])}};
      (void)saveIMAPParts(parts, folder, std::nullopt, false);
      ::_exit(0);
    }
    ::close(told[1]);
    char c = 0;
    // This blocks until the child has written up to pauseAt. The parent closed its own write end
    // first, so a child that dies early gives 0 here.
    EXPECT_EQ(::read(told[0], &c, 1), 1);
    ::kill(saver, SIGKILL);
    ::waitpid(saver, nullptr, 0);
    ::close(told[0]);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
  }
  {
    // The disk takes 1 MiB and the part has 4 MiB, so the write fails midway. The block ends
    // before the last save, which needs the room back.
    test::FullDisk disk(1 << 20);
    auto cut = saveIMAPParts({part("big.bin", "application/octet-stream", bytes)}, folder, std::nullopt, false);
    ASSERT_FALSE(cut);
    // The error names the file the user would have got, even though nothing may appear under that
    // name.
    EXPECT_EQ(cut.error().text(), "sem espaço em disco: " + (folder / "big.bin").string());
  }
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
  auto saved = saveIMAPParts({part("big.bin", "application/octet-stream", bytes)}, folder, std::nullopt, false);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ((*saved)[0]["file_name"], "big.bin");
  EXPECT_EQ(readFile(folder / "big.bin").value_or("").size(), bytes.size());
}

}  // namespace
}  // namespace quorvel
