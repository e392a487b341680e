#pragma once
// The task pages' routes on a real server, and the tokens their requests carry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "core/server/local_app_server.h"
#include "tests/support/http_test_client.h"
#include "workspace/module.h"
#include "workspace/task_tokens.h"

namespace quorvel {

// The address followed by "token=" and a token.
inline testing::AssertionResult carriesTaskToken(std::string_view address, std::string_view withoutToken) {
  const std::string head = std::string(withoutToken) + (withoutToken.find('?') == std::string_view::npos ? "?" : "&") +
                           "token=";
  if (!address.starts_with(head) || address.size() != head.size() + 64)
    return testing::AssertionFailure() << address << " is not " << head << "<token>";
  return testing::AssertionSuccess();
}

// The header line of a fresh token for that task.
inline std::string taskTokenHeader(TaskKind kind, std::string_view subject) {
  auto token = issueTaskToken(kind, subject);
  EXPECT_TRUE(token);
  return std::string(kTaskTokenHeader) + ": " + (token ? *token : std::string()) + "\r\n";
}

// "token=" and a fresh token for that task, for a page's address.
inline std::string taskTokenQuery(TaskKind kind, std::string_view subject) {
  auto token = issueTaskToken(kind, subject);
  EXPECT_TRUE(token);
  return "token=" + (token ? *token : std::string());
}

// A local server on a free port answering the workspace's routes.
inline void startWorkspaceRoutes(WorkspaceDeps deps, std::unique_ptr<LocalAppServer>& server, int& port) {
  LocalServerDeps sd;
  sd.routes = workspaceModule(std::move(deps)).routes;
  server = std::make_unique<LocalAppServer>(std::move(sd));
  port = test::freeLoopbackPort();
  ASSERT_TRUE(server->Start(productAppsDir(), port));
}

}  // namespace quorvel
