#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Requests of one PHP app run in parallel and may rewrite the same file at
// once; every reader must still find one writer's bytes whole.
TEST(WriteFileAtomic, ParallelWritersNeverLeaveAMixedFile) {
  TempDir tmp;
  const auto& dir = tmp.path();
  auto target = dir / "index.php";
  std::vector<std::string> contents;
  for (char c : std::string("abcdefgh")) contents.push_back(std::string(1 << 20, c));

  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> writers;
    for (const auto& data : contents)
      writers.emplace_back([&target, &data] { EXPECT_TRUE(writeFileAtomic(target, data).has_value()); });
    for (auto& w : writers) w.join();
    auto got = readFile(target);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::find(contents.begin(), contents.end(), *got) != contents.end()) << "round " << round;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvel
