/*
 * Checks the small JSON file that records the process id and address of a window: writing it,
 * reading it back and removing it. The data root points to a temporary folder, so each test starts
 * without the file. A read can fail, succeed with nothing or succeed with a state, and the tests
 * keep these three apart.
 */
#include "core/launch/ai_window_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

class AIWindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setDataRootOverride(root_);
  }
  void TearDown() override {
    // The override outlives the fixture object, so it is reset before the temporary folder goes
    // away.
    setDataRootOverride({});
  }
  TempDir dir_;
  std::filesystem::path root_ = dir_.path();
};

TEST_F(AIWindowStateTest, WriteThenReadRoundTrips) {
  EXPECT_EQ(aiWindowStatePath(), root_ / "sys" / "ai-window.json");
  auto none = readAIWindowState();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(writeAIWindowState(4242, "  https://chat.example/x  "));
  // The exact text is compared, which also shows that the blanks around the address are gone
  // before writing.
  EXPECT_EQ(*readFile(aiWindowStatePath()), R"({"pid":4242,"url":"https://chat.example/x"})");
  struct stat st {};
  ASSERT_EQ(::stat(aiWindowStatePath().c_str(), &st), 0);
  // The mask keeps the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto got = readAIWindowState();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->pid, 4242);
  EXPECT_EQ((*got)->url, "https://chat.example/x");
}

TEST_F(AIWindowStateTest, ReadRejectsOrIgnoresOddContent) {
  // A zero pid, a blank address, an empty object and null mean no window. Broken JSON, an array or
  // a pid given as text is an error.
  const std::pair<std::string_view, bool> cases[] = {
      // content, whether reading fails (otherwise it gives none)
      {R"({"pid":0,"url":"https://a"})", false}, {R"({"pid":7,"url":"  "})", false},
      {R"({})", false},                         {"null", false},
      {"[1,2]", true},                           {"not json", true},
      {R"({"pid":"7","url":"https://a"})", true},
  };
  for (auto [content, fails] : cases) {
    ASSERT_TRUE(writeFile(aiWindowStatePath(), content));
    auto got = readAIWindowState();
    EXPECT_EQ(!got, fails) << content;
    if (got) {
      EXPECT_FALSE(*got) << content;
    }
  }
}

TEST_F(AIWindowStateTest, ClearRemovesOnlyItsOwnFile) {
  ASSERT_TRUE(writeAIWindowState(100, "https://a"));
  // A foreign pid is no error; the call succeeds and leaves the file alone.
  ASSERT_TRUE(clearAIWindowState(101));
  EXPECT_TRUE(std::filesystem::exists(aiWindowStatePath()));
  ASSERT_TRUE(clearAIWindowState(100));
  EXPECT_FALSE(std::filesystem::exists(aiWindowStatePath()));
  ASSERT_TRUE(clearAIWindowState(100));  // already gone

  ASSERT_TRUE(writeAIWindowState(100, "https://a"));
  // Zero matches any owner, so the file written by process 100 is removed.
  ASSERT_TRUE(clearAIWindowState(0));
  EXPECT_FALSE(std::filesystem::exists(aiWindowStatePath()));

  ASSERT_TRUE(writeFile(aiWindowStatePath(), "garbage"));
  EXPECT_TRUE(clearAIWindowState(0));  // a read error removes nothing
  EXPECT_TRUE(std::filesystem::exists(aiWindowStatePath()));
}

}  // namespace
}  // namespace quorvel
