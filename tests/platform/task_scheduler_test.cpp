/*
 * Exercises crontab editing and the writing of task files without touching the user's real
 * crontab. UserCrontab runs its commands through a fake launcher, whose handler keeps the table in
 * memory: a read returns the text or a set failure, a write replaces it. The tests then compare
 * that text and the recorded calls. Task files are written for real, in a temporary folder.
 */
#include "platform/task_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using Args = std::vector<std::string>;

// "crontab" as the launcher sees it: -l prints the table, - installs its input.
struct FakeCrontab {
  // Guards the table and the call list, since the test with two writers runs the handler on two
  // threads.
  std::mutex mu;
  std::optional<std::string> text;  // nullopt: the user has none
  std::string failRead;             // a read error other than a missing crontab
  std::chrono::milliseconds readDelay{0};
  std::vector<Args> calls;

  // The handler keeps a pointer to this object, so the fake must stay in place for as long as the
  // launcher may run it.
  void attach(FakeProcessLauncher& launcher) {
    launcher.onRun([this](const ProcessRun& run) -> Result<ProcessOutcome> {
      {
        std::lock_guard lock(mu);
        calls.push_back(run.args);
      }
      ProcessOutcome out;
      out.exitCode = 0;
      // The last argument decides, because "-u" and a user may come before it.
      if (run.args.back() == "-l") {
        // Sleeps without the mutex, so that two reads can overlap. Holding it here would make the
        // fake itself serialize the readers and hide a missing lock in UserCrontab.
        std::this_thread::sleep_for(readDelay);
        std::lock_guard lock(mu);
        if (!failRead.empty()) {
          out.exitCode = 1;
          out.err = failRead;
        } else if (!text) {
          out.exitCode = 1;
          out.err = "no crontab for someone\n";
        } else {
          out.out = *text;
        }
        return out;
      }
      // Read during the run: the input may be a /proc/self/fd path, which works only while the
      // caller keeps that descriptor open.
      auto input = readFile(run.input);
      if (!input) return fail(input.error());
      std::lock_guard lock(mu);
      text = *input;
      return out;
    });
  }
};

class UserCrontabTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.attach(launcher); }
  // Each call builds a separate object, but all of them share one lock file and one launcher.
  UserCrontab crontab(std::string user = {}) {
    return UserCrontab(CrontabAccess{.user = std::move(user), .lockFile = dir.path() / "lock" / "crontab.lock"},
                       &launcher);
  }
  TempDir dir;
  FakeProcessLauncher launcher;
  FakeCrontab fake;
};

TEST_F(UserCrontabTest, AMissingCrontabReadsAsEmptyAndAnotherFailureIsAnError) {
  auto read = crontab().read();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->text, "");

  // The expected message below carries this text in parentheses, without its final newline.
  fake.failRead = "crontab: your UID isn't in the passwd file.\n";
  auto c = crontab();
  auto failed = c.read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "crontab -l falhou: exit status 1 (crontab: your UID isn't in the passwd file.)");
  // The last call stays available after a failure, with the exit code it gave.
  ASSERT_TRUE(c.lastCall());
  EXPECT_EQ(c.lastCall()->outcome.exitCode, 1);
}

TEST_F(UserCrontabTest, AnEditWritesTheNewTextThroughStandardInputAndOnlyWhenItChanged) {
  fake.text = "0 1 * * * foreign\n";
  auto c = crontab("scratch");
  auto same = c.edit([](const std::string& t) -> Result<std::optional<std::string>> { return t; });
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(same->written);
  auto changed = c.edit([](const std::string& t) -> Result<std::optional<std::string>> { return t + "# ours\n"; });
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(changed->written);
  EXPECT_EQ(*fake.text, "0 1 * * * foreign\n# ours\n");
  // The unchanged edit only reads; the second one reads and then writes. The user option goes with
  // every call.
  EXPECT_EQ(fake.calls, (std::vector<Args>{{"-u", "scratch", "-l"}, {"-u", "scratch", "-l"}, {"-u", "scratch", "-"}}));
  // The new text came from memory, never from a file of the crontab on disk.
  const auto runs = launcher.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs.back().input.string().starts_with("/proc/self/fd/")) << runs.back().input;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "lock"))
    EXPECT_EQ(entry.path().filename(), "crontab.lock");
}

TEST(TaskFilesTest, AFileIsWrittenWholeWithItsModeAndNoTemporaryStays) {
  TempDir dir;
  TaskFiles& files = systemTaskFiles();
  const auto file = dir.path() / "a" / "t.launcher.sh";
  ASSERT_TRUE(files.write(file, "#!/bin/sh\n", 0700));
  EXPECT_EQ(readFile(file).value_or(""), "#!/bin/sh\n");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  ASSERT_TRUE(files.write(file, "#!/bin/sh\necho 2\n", 0700));
  EXPECT_EQ(readFile(file).value_or(""), "#!/bin/sh\necho 2\n");
  // A folder in the file's place: the write fails and leaves nothing beside it.
  std::filesystem::create_directories(dir.path() / "a" / "d.desktop");
  // The parent folder is fine here, so the failure comes from the target itself, and the listing
  // below would show a temporary left behind.
  EXPECT_FALSE(files.write(dir.path() / "a" / "d.desktop", "x", 0644));
  std::vector<std::string> names;
  for (const auto& e : files.list(dir.path() / "a")) names.push_back(e.path.filename().string());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d.desktop", "t.launcher.sh"}));
  // Both marks are needed: the leading dot and the ".tmp-" part. The next two names lack one each.
  EXPECT_TRUE(isTaskFileTemporary(".t.launcher.sh.tmp-a1B2c3"));
  EXPECT_FALSE(isTaskFileTemporary("t.launcher.sh.tmp-a1B2c3"));
  EXPECT_FALSE(isTaskFileTemporary(".t.launcher.sh"));
  // Removing what is not there, or a folder still in use, is no failure.
  EXPECT_TRUE(files.remove(dir.path() / "missing"));
  EXPECT_TRUE(files.remove(dir.path() / "a"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(UserCrontabTest, AFailedReadOrChangeWritesNothing) {
  fake.text = "0 1 * * * foreign\n";
  fake.failRead = "crontab: cannot open\n";
  auto c = crontab();
  // This change would empty the table, so going on after a failed read would lose the foreign
  // line.
  EXPECT_FALSE(c.edit([](const std::string&) -> Result<std::optional<std::string>> { return std::string(); }));
  fake.failRead.clear();
  EXPECT_FALSE(c.edit([](const std::string&) -> Result<std::optional<std::string>> { return fail("no"); }));
  EXPECT_EQ(*fake.text, "0 1 * * * foreign\n");
  for (const auto& call : fake.calls) EXPECT_EQ(call.back(), "-l");
}

TEST_F(UserCrontabTest, TwoWritersAtOnceKeepEachOthersLines) {
  fake.text = "";
  // Widens the gap between read and write. Without a lock around the whole edit, both threads
  // would read "", and the later write, say "# b\n", would erase "# a\n".
  fake.readDelay = std::chrono::milliseconds(100);
  auto append = [this](std::string line) {
    // Each thread has its own object, so a mutex inside one of them could not keep the two edits
    // apart.
    auto c = crontab();
    auto e = c.edit([&](const std::string& t) -> Result<std::optional<std::string>> { return t + line; });
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
  };
  std::thread a(append, "# a\n"), b(append, "# b\n");
  a.join();
  b.join();
  // Either thread may go first; only the loss of a line is an error.
  EXPECT_TRUE(*fake.text == "# a\n# b\n" || *fake.text == "# b\n# a\n") << *fake.text;
}

}  // namespace
}  // namespace quorvel
