#pragma once
// The data server's operations that the front end calls by name, and the
// places where the rest of the program makes an app's PHP server run: the
// start of its window, the local server's PHP proxy and entry pages, and the
// save of a new source.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dataserver/php_server.h"
#include "dataserver/settings.h"
#include "platform/desktop_opener.h"

namespace quorvel {

class DataServerOperations {
 public:
  DataServerOperations(std::shared_ptr<PHPServerSlot> slot, DesktopOpener* opener,
                       std::function<void(std::string)> setLaunchError, std::function<void(std::string_view)> log);

  Result<DataServerStatus> GetDataServerStatus(std::string_view appID);
  Result<DataServerStatus> SaveDataServerConfig(DataServerConfig config);
  Result<DataServerStatus> OpenDataServerConfig(std::string_view appID);
  Result<DataServerStatus> StartDataServer(std::string_view appID);
  Result<DataServerStatus> StopDataServer(std::string_view appID);
  Status OpenDataServerAPIFolder(std::string_view appID);

  // The window's app: its plain PHP server, then its data server; failures
  // go to the launch error, never stop the window.
  void maybeStartLaunchPHPServer(std::string_view launchAppID);
  void maybeStartLaunchDataServer(std::string_view launchAppID);
  // The loopback base address the proxy forwards an app's requests to.
  Result<std::string> localPHPAppBaseURL(std::string_view appID);
  // Only the entry page starts an app's data server.
  static bool shouldEnsureServedAppDataServer(std::string_view appID, std::string_view rest);
  void maybeEnsureServedAppDataServer(std::string_view appID, std::string_view rest);
  // A saved source restarts the app's server only when one runs somewhere.
  Status refreshDataServerRuntimeAfterSourceUpdate(std::string_view appID);
  // After the app's skills were saved: a running PHP server of the app whose
  // right to start programs no longer fits them starts again with the new one.
  Status refreshPHPConfinementAfterSkillsSaved(std::string_view appID);
  // What a launch does with a failure before reporting it: nothing when the
  // handler gives nothing, else its outcome (an error becomes the launch error;
  // none means the program hands over and quits).
  void setLaunchFailureHandler(std::function<std::optional<Status>(const Error&)> handler) {
    launchFailureHandler_ = std::move(handler);
  }

 private:
  Result<DataServerStatus> statusWithStartFailure(const std::string& appID, const Error& failure);
  Result<DataServerStatus> dataServerStoppedStatus(const std::string& appID);
  bool dataServerMode(Database& db, const std::string& appID);
  // The open catalogue, once the app is known to have the skill.
  Result<Database*> catalogueWithSkill(const std::string& appID);
  void reportLaunchFailure(const Error& failure, std::string_view logFormat);

  std::shared_ptr<PHPServerSlot> slot_;
  DesktopOpener* opener_;
  std::function<void(std::string)> setLaunchError_;
  std::function<void(std::string_view)> log_;
  std::function<std::optional<Status>(const Error&)> launchFailureHandler_;
};

}  // namespace quorvel
