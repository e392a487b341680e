/*
 * Turns an app's folders and its right to start programs into PHP "-d" arguments.
 * phpConfinementFor settles the folders, phpConfinementArgs writes the settings, and
 * phpArgsAllowPrograms reads the right back from such arguments, so the last two must agree on how
 * disable_functions is written.
 */
#include "dataserver/php_confinement.h"

#include <algorithm>

#include "base/identifier.h"
#include "base/paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDisableFunctions = "disable_functions=";

// A folder in open_basedir ends with "/": without it "/apps/a" would also let in "/apps/ab".
std::string asBase(const fs::path& folder) {
  std::string text = folder.string();
  if (!text.ends_with('/')) text += '/';
  return text;
}

}  // namespace

Result<PHPConfinement> phpConfinementFor(std::string_view appID, bool programs) {
  const std::string id = normalizeIdentifier(appID);
  PHPConfinement c;
  std::error_code ec;
  const fs::path folder = appDir(id);
  // PHP checks open_basedir against resolved paths, so a symlinked folder is given by its real
  // one. If it cannot be resolved, the path stays as built.
  c.appFolder = fs::canonical(folder, ec);
  if (ec) c.appFolder = folder;
  c.tempFolder = productSysDir() / "php-tmp" / id;
  if (auto s = makePrivateDirs(c.tempFolder); !s) return fail(s.error());
  c.programs = programs;
  return c;
}

std::vector<std::string> phpConfinementArgs(const PHPConfinement& c) {
  const std::string temp = c.tempFolder.string();
  std::vector<std::string> args = {
      "-d", "open_basedir=" + asBase(c.appFolder) + ":" + asBase(c.tempFolder),
      "-d", "sys_temp_dir=" + temp,
      "-d", "upload_tmp_dir=" + temp,
      "-d", "session.save_path=" + temp,
      // Code from outside the folder stays out, whatever the machine's php.ini says.
      "-d", "allow_url_include=0",
      "-d", "enable_dl=0",
  };
  if (!c.programs) {
    args.push_back("-d");
    args.push_back(std::string(kDisableFunctions) + std::string(kPHPProgramFunctions));
  }
  return args;
}

// Arguments without a disable_functions entry naming "exec" count as allowing programs, so "exec"
// must stay in kPHPProgramFunctions.
bool phpArgsAllowPrograms(const std::vector<std::string>& args) {
  return std::none_of(args.begin(), args.end(), [](const std::string& a) {
    return a.starts_with(kDisableFunctions) && a.find("exec") != std::string::npos;
  });
}

}  // namespace quorvel
