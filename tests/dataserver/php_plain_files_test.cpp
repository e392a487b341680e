/*
 * Pins down, with a table of request paths and expected answers, which paths of a PHP app count as
 * plain files.
 */
#include "dataserver/php_plain_files.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Dot segments are resolved first: /css/../api/leia.txt is refused as /api/leia.txt, while
// /sub/./app.js passes. Letter case and backslashes make no difference.
TEST(PHPPlainFiles, OnlyFilesOutsideTheAPIThatPHPWouldNotRun) {
  const std::pair<const char*, bool> cases[] = {
      {"/style.css", true},
      {"/img/logo.png", true},
      {"/index.html", true},
      {"/LEIA", true},
      {"/sub/./app.js", true},
      {"/", false},
      {"", false},
      {"/img/", false},
      {"/index.php", false},
      {"/sub/page.PHP", false},
      {"/old.php5", false},
      {"/view.phtml", false},
      {"/lib.phar", false},
      {"/api/leia.txt", false},
      {"/API/app.js", false},
      {"\\api\\leia.txt", false},
      {"/./api/leia.txt", false},
      {"/css/../api/leia.txt", false},
      {"/css/..", false},
  };
  for (const auto& [rest, plain] : cases) EXPECT_EQ(phpAppPlainFilePath(rest), plain) << rest;
}

}  // namespace
}  // namespace quorvel
