#pragma once
// A PowerShell host that runs nothing: it records each query and script (the
// script's text read at the moment it would have run) and answers as told.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "platform/powershell_host.h"

namespace quorvel::test {

class FakePowerShellHost : public PowerShellHost {
 public:
  struct Script {
    std::string how;  // "elevated", "elevated-wait", "hidden"
    std::filesystem::path path;
    std::string text;
  };

  bool isAvailable = true;
  std::function<Result<std::string>(const std::string& command)> answerQuery = [](const std::string&) {
    return Result<std::string>(std::string());
  };
  std::function<Status(const Script&)> answerScript = [](const Script&) { return Status(); };

  std::vector<std::string> queries;
  std::vector<Script> scripts;

  bool available() override { return isAvailable; }
  Result<std::string> runHidden(const std::string& command) override {
    queries.push_back(command);
    return answerQuery(command);
  }
  Status runElevated(const std::filesystem::path& script) override { return record("elevated", script); }
  Status runElevatedAndWait(const std::filesystem::path& script) override { return record("elevated-wait", script); }
  Status startHidden(const std::filesystem::path& script) override { return record("hidden", script); }

 private:
  Status record(std::string how, const std::filesystem::path& path) {
    auto text = readFile(path);
    scripts.push_back({std::move(how), path, text ? *text : std::string("<missing>")});
    return answerScript(scripts.back());
  }
};

}  // namespace quorvel::test
