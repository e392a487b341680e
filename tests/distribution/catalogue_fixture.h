#pragma once
// A catalogue of its own in a scratch data root, for each test.
#include <gtest/gtest.h>

#include "core/catalogue/database.h"
#include "tests/support/temp_dir.h"

namespace quorvel {

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.init()); }
  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  Database db;
};

}  // namespace quorvel
