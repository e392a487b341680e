/*
 * Wires the distribution's operations and start-up steps into a Module. distributionModule builds
 * one DistributionOperations and one DistributionBuilder, which the registered operations share,
 * and picks the catalogueReady step by whether a runtime is present. With a runtime, that step
 * writes the embedded app into the catalogue; without one, it clears leftovers of earlier builds.
 * The bootstrap step reads the builder's saved defaults from the same catalogue.
 */
#include "distribution/module.h"

#include <memory>

#include "base/identifier.h"
#include "base/time_stamp.h"
#include "core/launch/build_options.h"
#include "distribution/builder.h"
#include "distribution/private_temp.h"

namespace quorvel {

// The steps run in order and the first failure ends them, with no undoing here of the writes
// already made. A later run with the same manifest finds the app and takes the update branch, so
// repeating it adds no second row.
Status ensureDistributionDatabaseState(Database& db, const DistributionRuntime* runtime) {
  if (!runtime) return ok();
  const DistributionManifest& m = runtime->manifest;
  auto exists = db.appExists(m.app_id);
  if (!exists) return fail(exists.error());
  if (*exists) {
    if (auto s = db.updateApp(m.app_id, m.name, m.description); !s) return s;
  } else {
    // One stamp for both fields, so a new app starts with equal creation and update times.
    const std::string now = nowStamp();
    ManagedApp app;
    app.id = m.app_id;
    app.name = m.name;
    app.description = m.description;
    app.created_at = now;
    app.updated_at = now;
    if (auto s = db.createApp(app); !s) return s;
  }
  if (auto s = db.setConfig("system", "app_id", m.app_id); !s) return s;
  // An empty list leaves the rows as they are: a manifest whose skills could
  // not be read must not take the app's skills away.
  if (!m.skills.empty())
    if (auto s = db.replaceAppSkills(m.app_id, m.skills); !s) return s;
  return ok();
}

void readDistributionDefaults(Database& db, BootstrapInputs& in) {
  // A failed read counts as a blank value: defaults are a convenience, and this function has no
  // way to report an error.
  auto config = [&](std::string_view item) {
    auto v = db.getConfig("distribution", item);
    return v ? trimmed(*v) : std::string();
  };
  in.defaultVendorName = config("default_vendor_name");
  in.defaultVendorSiteURL = config("default_vendor_site_url");
  in.defaultSupport = config("default_support_channel");
  auto stored = db.getConfig("distribution", "default_options");
  in.defaults = parseDistributionBuildOptions(stored ? *stored : std::string());
  // The three fallbacks must be read before this is used. A stored vendor of "  " trims to nothing
  // and takes the default vendor; " Ana " becomes "Ana" and the default is ignored. If both are
  // blank, the field stays empty.
  auto fill = [](std::string& field, const std::string& fallback) {
    field = trimmed(field);
    if (field.empty()) field = fallback;
  };
  fill(in.defaults.vendor_name, in.defaultVendorName);
  fill(in.defaults.vendor_site_url, in.defaultVendorSiteURL);
  fill(in.defaults.support_channel, in.defaultSupport);
}

Status DistributionOperations::OpenDistributedDataFolder() {
  if (!deps_.runtime) return fail(std::string(kNotDistributedText));
  DesktopOpener& opener = deps_.opener ? *deps_.opener : systemDesktopOpener();
  return opener.openPath(deps_.runtime->rootDir);
}

Result<std::string> DistributionOperations::RunDistributedBackup() {
  if (!deps_.runtime) return fail(std::string(kNotDistributedText));
  // The backup function is optional in DistributionDeps, and calling an empty std::function would
  // throw.
  if (!deps_.runAppBackup) return fail("servidor local indisponível");
  return deps_.runAppBackup(deps_.runtime->manifest.app_id);
}

Module distributionModule(DistributionDeps deps) {
  auto ops = std::make_shared<DistributionOperations>(deps);
  // The lambda holds a share of the object, so it lives as long as an operation can still be
  // called. `build` does the same for the builder.
  auto self = [ops]() -> DistributionOperations& { return *ops; };
  auto builder = std::make_shared<DistributionBuilder>(BuilderDeps{.runtime = deps.runtime,
                                                                   .db = deps.db,
                                                                   .shell = deps.shell,
                                                                   .opener = deps.opener,
                                                                   .resources = deps.resources,
                                                                   .launcher = deps.launcher,
                                                                   .executable = {},
                                                                   .tempDir = {},
                                                                   .probe = {},
                                                                   .packagerTimeLimit = kPackagerTimeLimit});
  auto build = [builder]() -> DistributionBuilder& { return *builder; };
  Module m;
  m.name = "distribution state";
  // The builder applies the mode rule itself: its options trace comes first,
  // also for a build that is refused.
  m.operations = {
      op<&DistributionOperations::OpenDistributedDataFolder>("OpenDistributedDataFolder", self),
      op<&DistributionOperations::RunDistributedBackup>("RunDistributedBackup", self),
      op<&DistributionBuilder::GenerateDistributionWithOptions>("GenerateDistributionWithOptions", build),
      op<&DistributionBuilder::GenerateDistribution>("GenerateDistribution", build),
  };
  // The App asks for it only outside a distribution.
  m.bootstrap = [db = deps.db](BootstrapInputs& in) {
    // Both the function and the pointer it returns may be null. Then the inputs are left as they
    // came, without an error.
    if (Database* catalogue = db ? db() : nullptr) readDistributionDefaults(*catalogue, in);
  };
  if (deps.runtime) {
    // The runtime is captured as a plain pointer, so it must outlive the module. The database is
    // asked for when the step runs, not now, as the catalogue may not be open yet.
    m.catalogueReady = [runtime = deps.runtime, db = deps.db]() -> Status {
      Database* catalogue = db ? db() : nullptr;
      // Unlike in the bootstrap step, a missing catalogue is a failure here, since the embedded
      // app could not be recorded.
      if (!catalogue) return fail(std::string(kDatabaseClosedText));
      return ensureDistributionDatabaseState(*catalogue, runtime);
    };
  } else {
    // Scratch folders of builds that were killed; no one waits for the sweep.
    m.catalogueReady = [startTask = deps.startTask]() -> Status {
      // buildLeftoverSweep() is called right here, on the caller's path; only the work it returns
      // is handed to startTask. Its result is dropped, so a failed sweep does not hold up the
      // start.
      auto sweep = [run = buildLeftoverSweep()] { (void)run(); };
      if (startTask) startTask(sweep);
      else sweep();
      return ok();
    };
  }
  return m;
}

}  // namespace quorvel
