#include "dataserver/module.h"

#include <string>

#include "base/identifier.h"
#include "dataserver/managed_files.h"
#include "dataserver/operations.h"
#include "dataserver/php_server.h"
#include "dataserver/settings.h"

namespace quorvel {

namespace {

constexpr std::string_view kDataServerSkill = "data_server";

DataServerConfig configFromJson(const Json& j) {
  DataServerConfig c;
  if (!j.is_object()) return c;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.app_id = text("app_id");
  c.mode = text("mode");
  c.server_url = text("server_url");
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) {
    auto v = it->get<long long>();
    // Out of range stays out of range, to be refused as such.
    c.port = v < 0 ? 0 : (v > 1'000'000 ? 1'000'000 : static_cast<int>(v));
  }
  if (auto it = j.find("network_access"); it != j.end() && it->is_boolean()) c.network_access = it->get<bool>();
  return c;
}

}  // namespace

Module dataServerModule(DataServerDeps deps) {
  auto slot = std::make_shared<PHPServerSlot>(PHPServerDeps{.db = deps.db,
                                                            .distribution = deps.distribution,
                                                            .executor = deps.executor,
                                                            .localServerOrigin = deps.localServerOrigin,
                                                            .lanAddress = deps.lanAddress});
  auto ops = std::make_shared<DataServerOperations>(slot, deps.opener, deps.setLaunchError, deps.log);
  auto catalogue = [slot]() { return slot->catalogue(); };
  auto self = [ops]() -> DataServerOperations& { return *ops; };

  Module m;
  m.name = "dataserver";
  m.operations = {
      op<&DataServerOperations::GetDataServerStatus>("GetDataServerStatus", self),
      fn("SaveDataServerConfig",
         [ops](Json config) -> Result<DataServerStatus> { return ops->SaveDataServerConfig(configFromJson(config)); }),
      op<&DataServerOperations::OpenDataServerConfig>("OpenDataServerConfig", self),
      op<&DataServerOperations::StartDataServer>("StartDataServer", self),
      op<&DataServerOperations::StopDataServer>("StopDataServer", self),
      op<&DataServerOperations::OpenDataServerAPIFolder>("OpenDataServerAPIFolder", self),
  };
  m.catalogue.phpSourceSaved.push_back([catalogue, ops](const std::string& appID) -> Status {
    auto d = catalogue();
    if (!d) return fail(d.error());
    if (auto s = ensureDataServerAPIFiles(**d, appID); !s) return s;
    return ops->refreshDataServerRuntimeAfterSourceUpdate(appID);
  });
  m.catalogue.skillSwitches.push_back(SkillSwitch{
      .key = std::string(kDataServerSkill),
      .on = [catalogue](const std::string& appID) -> Status {
        auto d = catalogue();
        if (!d) return fail(d.error());
        if (auto s = ensureDefaultDataServerConfig(**d, appID); !s) return s;
        return ensureDataServerAPIFiles(**d, appID);
      },
      // Turning the skill off leaves the files and settings in place; the
      // app's server goes.
      .off = [slot](const std::string& appID) { slot->stopDataServer(appID); },
  });
  m.serving.phpAppBaseURL = [ops](std::string_view appID) { return ops->localPHPAppBaseURL(appID); };
  m.appLaunched = [ops](std::string_view appID) {
    ops->maybeStartLaunchPHPServer(appID);
    ops->maybeStartLaunchDataServer(appID);
  };
  m.stop = [slot](std::string_view appID) {
    // The launched app's strays go with it; whatever the slot holds goes as well.
    if (!trimSpace(appID).empty()) slot->stopDataServer(appID);
    slot->stopDataServer("");
  };
  return m;
}

}  // namespace quorvel
