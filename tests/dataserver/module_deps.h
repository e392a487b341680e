#pragma once
// The data server's module as the tests build it: the test's catalogue and
// executor, a local server that is never reached, a launch error kept for the
// failure message, and no log.
#include <memory>
#include <string>

#include "base/executor.h"
#include "core/catalogue/database.h"
#include "dataserver/module.h"

namespace quorvel::test {

inline DataServerDeps dataServerTestDeps(Database& db, std::shared_ptr<Executor> executor, std::string& launchError) {
  DataServerDeps deps;
  deps.db = [&db] { return &db; };
  deps.executor = std::move(executor);
  deps.localServerOrigin = [] { return std::string("http://127.0.0.1:1"); };
  deps.setLaunchError = [&launchError](std::string text) { launchError = std::move(text); };
  deps.log = [](std::string_view) {};
  return deps;
}

}  // namespace quorvel::test
