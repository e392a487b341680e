/*
 * Runs the launch record's write, read and clear functions against real files, then checks what is
 * on disk and what a read returns. The fixture points APPDATA at a fresh temporary folder, so no
 * test sees another's record. A read has three outcomes: an error, a success holding nothing, and
 * a success holding a record, which is why results are tested and dereferenced twice.
 */
#include "browser/launch_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

class LaunchStateFile : public ::testing::Test {
 protected:
  TempDir root_;
  // Must stay below root_: members are built in declaration order, and this initialiser reads
  // root_'s path.
  ScopedEnv appData_{"APPDATA", root_.path().string()};
};

TEST_F(LaunchStateFile, WrittenPrivateAndTrimmed) {
  ::umask(0);  // the file's own mode must not depend on the caller's mask
  ASSERT_TRUE(writeInternalBrowserLaunchState(77, " http://127.0.0.1:1234 ", "\tabc\n"));
  ::umask(022);
  const auto path = internalBrowserLaunchStatePath();
  EXPECT_EQ(path.filename(), "internal-browser-window.json");
  EXPECT_EQ(path.parent_path().filename(), "sys");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*readFile(path), R"({"pid":77,"control_url":"http://127.0.0.1:1234","token":"abc"})");
  auto back = readInternalBrowserLaunchState();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->pid, 77);
  EXPECT_EQ((*back)->token, "abc");
  // Nothing is left beside it but the lock.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path()))
    entries += e.path().filename().string().starts_with("internal-browser-window.json.tmp") ? 100 : 1;
  // A leftover temporary file would add 100, so 2 means exactly two other entries.
  EXPECT_EQ(entries, 2);
}

TEST_F(LaunchStateFile, ReadingMissingInvalidAndBroken) {
  auto none = readInternalBrowserLaunchState();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Well-formed JSON with pid 0 reads as no record, while the cut-off JSON further down is an
  // error.
  ASSERT_TRUE(writeFile(internalBrowserLaunchStatePath(), R"({"pid":0,"control_url":"http://x","token":"t"})"));
  auto invalid = readInternalBrowserLaunchState();
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(*invalid);
  ASSERT_TRUE(writeFile(internalBrowserLaunchStatePath(), "{\"pid\":"));
  EXPECT_FALSE(readInternalBrowserLaunchState());
  // Clearing ignores what it cannot read and leaves it.
  EXPECT_TRUE(clearInternalBrowserLaunchState(0));
  EXPECT_TRUE(std::filesystem::exists(internalBrowserLaunchStatePath()));
}

TEST_F(LaunchStateFile, ClearedOnlyByTheProcessItNames) {
  const auto path = internalBrowserLaunchStatePath();
  struct Case {
    std::int64_t clearing;
    bool removed;
  };
  // The record names 77, so 78 leaves it; 0 and -1 remove it whatever pid it holds.
  const Case cases[] = {{78, false}, {77, true}, {0, true}, {-1, true}};
  for (auto c : cases) {
    ASSERT_TRUE(writeInternalBrowserLaunchState(77, "http://127.0.0.1:1", "t"));
    EXPECT_TRUE(clearInternalBrowserLaunchState(c.clearing));
    EXPECT_EQ(!std::filesystem::exists(path), c.removed) << c.clearing;
  }
  std::filesystem::remove(path);
  EXPECT_TRUE(clearInternalBrowserLaunchState(77));  // already gone: no error
}

// An old process clearing while new ones write: whatever happens, the record
// a newer process wrote last is never removed by an older one.
TEST_F(LaunchStateFile, OldProcessNeverRemovesNewerRecord) {
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(writeInternalBrowserLaunchState(1, "http://127.0.0.1:1", "old"));
    // Both orders must end with pid 2: clearing first removes record 1 before 2 is written, and
    // clearing last finds 2 and leaves it. A clear that checked pid 1 and then deleted after the
    // new write would leave nothing to read.
    std::thread clearer([] { (void)clearInternalBrowserLaunchState(1); });
    std::thread writer([] { (void)writeInternalBrowserLaunchState(2, "http://127.0.0.1:2", "new"); });
    clearer.join();
    writer.join();
    auto now = readInternalBrowserLaunchState();
    ASSERT_TRUE(now);
    ASSERT_TRUE(*now) << "round " << round;
    EXPECT_EQ((*now)->pid, 2);
  }
}

}  // namespace
}  // namespace quorvel
