/*
 * Maps the names the front end calls to member functions, some run on the App itself and the rest
 * on a catalogue object made for that one call. An entry decodes its JSON arguments, runs the
 * member and turns the result or the error back for the caller. The catalogue object borrows the
 * App's database, distribution and window, so it keeps nothing between calls and must not outlive
 * the App.
 */
#include "core/app_operations.h"

#include <vector>

#include "core/app.h"
#include "core/catalogue_ops.h"

namespace quorvel {

namespace {

// The catalogue operations work on the App's own catalogue, distribution and
// window, with the system's launcher, opener and shortcuts.
CatalogueOperations catalogueOf(App& app) {
  CatalogueContext context;
  context.db = &app.db();
  context.distribution = app.distribution();
  // Looked up at the moment of use, because the App's window pointer starts out null; the
  // operations that need a window test for that.
  context.shell = [&app] { return app.ctx(); };
  return CatalogueOperations(std::move(context));
}

}  // namespace

std::span<const AppOperation> appOperations() {
  using C = CatalogueOperations;
  // Built on the first call and kept until the process ends, so the returned span stays valid; C++
  // runs this construction once even when threads race for it. The quoted name is what callers use
  // and is independent of the member's name, so a renamed member can keep its old text.
  static const std::vector<AppOperation> table{
      exported<&App::Bootstrap>("Bootstrap"),
      exported<&App::RepairMainDatabase>("RepairMainDatabase"),
      exported<&App::CheckProductUpdate>("CheckProductUpdate"),
      exported<&App::LaunchProductUpdater>("LaunchProductUpdater"),

      exportedOn<&C::SuggestAppID, catalogueOf>("SuggestAppID"),
      exportedOn<&C::ListApps, catalogueOf>("ListApps"),
      exportedOn<&C::CreateApp, catalogueOf>("CreateApp"),
      exportedOn<&C::UpdateApp, catalogueOf>("UpdateApp"),
      exportedOn<&C::GetApp, catalogueOf>("GetApp"),
      exportedOn<&C::DeleteApp, catalogueOf>("DeleteApp"),
      exportedOn<&C::ListRequirements, catalogueOf>("ListRequirements"),
      exportedOn<&C::AddRequirement, catalogueOf>("AddRequirement"),
      exportedOn<&C::UpdateRequirement, catalogueOf>("UpdateRequirement"),
      exportedOn<&C::DeleteRequirement, catalogueOf>("DeleteRequirement"),
      exportedOn<&C::SelectHTMLFile, catalogueOf>("SelectHTMLFile"),
      exportedOn<&C::ReadTextFile, catalogueOf>("ReadTextFile"),
      exportedOn<&C::GenerateOrUpdateApp, catalogueOf>("GenerateOrUpdateApp"),
      exportedOn<&C::LaunchApp, catalogueOf>("LaunchApp"),
      exportedOn<&C::OpenAppLocation, catalogueOf>("OpenAppLocation"),
      exportedOn<&C::RevealAppSourceFile, catalogueOf>("RevealAppSourceFile"),
      exportedOn<&C::OpenDataRoot, catalogueOf>("OpenDataRoot"),
      exportedOn<&C::CopyText, catalogueOf>("CopyText"),
      exportedOn<&C::QuitApp, catalogueOf>("QuitApp"),
      exportedOn<&C::CreateRemoteApp, catalogueOf>("CreateRemoteApp"),
      exportedOn<&C::OpenExternalURL, catalogueOf>("OpenExternalURL"),
      exportedOn<&C::OpenWhatsAppSendURL, catalogueOf>("OpenWhatsAppSendURL"),
      exportedOn<&C::CreateDesktopShortcut, catalogueOf>("CreateDesktopShortcut"),

      exported<&App::ListSkills>("ListSkills"),
      exported<&App::SetAppSkills>("SetAppSkills"),
      exported<&App::AppHasSkill>("AppHasSkill"),

      exported<&App::ListVersions>("ListVersions"),
      exported<&App::RestoreVersion>("RestoreVersion"),
      exported<&App::DeleteVersion>("DeleteVersion"),
      exported<&App::SetVersionObservation>("SetVersionObservation"),
      exported<&App::GetVersionSource>("GetVersionSource"),
      exported<&App::SaveVersionSourceAs>("SaveVersionSourceAs"),
      exported<&App::OpenVersionsFolder>("OpenVersionsFolder"),
  };
  return table;
}

}  // namespace quorvel
