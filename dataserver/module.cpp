#include "dataserver/module.h"

#include <string>

#include "dataserver/managed_files.h"
#include "dataserver/settings.h"

namespace quorvel {

namespace {

constexpr std::string_view kDataServerSkill = "data_server";

}  // namespace

Module dataServerModule(DataServerDeps deps) {
  auto db = deps.db;
  auto catalogue = [db]() -> Result<Database*> {
    Database* d = db ? db() : nullptr;
    if (!d) return fail(std::string(kDatabaseClosedText));
    return d;
  };
  Module m;
  m.name = "dataserver";
  m.catalogue.phpSourceSaved.push_back([catalogue](const std::string& appID) -> Status {
    auto d = catalogue();
    if (!d) return fail(d.error());
    return ensureDataServerAPIFiles(**d, appID);
  });
  m.catalogue.skillSwitches.push_back(SkillSwitch{
      .key = std::string(kDataServerSkill),
      .on = [catalogue](const std::string& appID) -> Status {
        auto d = catalogue();
        if (!d) return fail(d.error());
        if (auto s = ensureDefaultDataServerConfig(**d, appID); !s) return s;
        return ensureDataServerAPIFiles(**d, appID);
      },
      // Turning the skill off leaves the files and settings in place.
      .off = nullptr,
  });
  return m;
}

}  // namespace quorvel
