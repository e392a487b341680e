#include "workspace/module.h"

#include <string>

#include "workspace/versions.h"

namespace quorvel {

Module workspaceModule(WorkspaceDeps deps) {
  const auto* dist = deps.distribution;
  auto shell = deps.shell;
  DesktopOpener* opener = deps.opener ? deps.opener : &systemDesktopOpener();
  constexpr auto locked = Management::Locked;
  Module m;
  m.name = "workspace";
  m.operations = {
      fn("ListVersions", [dist](std::string appID) { return ListVersions(dist, appID); }, locked),
      fn("RestoreVersion", [dist](std::string appID, std::string name) { return RestoreVersion(dist, appID, name); },
         locked),
      fn("DeleteVersion", [dist](std::string appID, std::string name) { return DeleteVersion(dist, appID, name); },
         locked),
      fn("SetVersionObservation",
         [dist](std::string appID, std::string name, std::string observation) {
           return SetVersionObservation(dist, appID, name, observation);
         },
         locked),
      fn("GetVersionSource",
         [dist](std::string appID, std::string name) { return GetVersionSource(dist, appID, name); }, locked),
      fn("SaveVersionSourceAs",
         [dist, shell](std::string appID, std::string name) -> Result<std::string> {
           auto* window = shell();
           if (!window) return fail("janela indisponível");
           return SaveVersionSourceAs(dist, *window, appID, name);
         },
         locked),
      fn("OpenVersionsFolder", [dist, opener](std::string appID) { return OpenVersionsFolder(dist, *opener, appID); },
         locked),
  };
  m.catalogue.beforeSourceReplaced.push_back([](const std::string& appID) -> Status {
    if (auto saved = createVersionSnapshotWithObservation(appID, ""); !saved) return fail(saved.error());
    return ok();
  });
  return m;
}

}  // namespace quorvel
