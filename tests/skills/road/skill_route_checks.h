#pragma once
// Checks shared by the route tests of the skills, on a SkillTestServer.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/skills/road/skill_test_server.h"

namespace quorvel::test {

// The server listening on a free loopback port over the apps folder.
inline SkillTestServer startSkillTestServer(SkillApiDeps deps, const std::filesystem::path& apps) {
  auto made = makeSkillTestServer(std::move(deps));
  made.port = freeLoopbackPort();
  EXPECT_TRUE(made.server->Start(apps, made.port));
  return made;
}

// A submission the route refuses before any job, with its status and text.
struct SkillRefusalCase {
  const char* app;
  std::string body;
  int status;
  std::string text;
};
inline void expectSkillRefusals(const SkillTestServer& s, std::string_view route,
                                std::span<const SkillRefusalCase> cases) {
  for (const auto& c : cases) {
    auto r = submitSkill(s, c.app, route, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
}

}  // namespace quorvel::test
