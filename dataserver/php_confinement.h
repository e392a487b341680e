#pragma once
// What an app's PHP server may reach: its own folder (where the program's
// router and data API live too) and a private temporary folder, and no
// function that starts a program unless the app also holds the advanced
// commands. The limits are PHP's own settings, given on its command line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

// The functions a PHP app without the advanced commands does not have: those
// that start a program, and the environment change that would steer a
// program PHP starts itself (sendmail under mail()) into running code.
inline constexpr std::string_view kPHPProgramFunctions =
    "exec,shell_exec,system,passthru,proc_open,popen,pcntl_exec,mail,mb_send_mail,putenv";

struct PHPConfinement {
  std::filesystem::path appFolder;   // its real path
  std::filesystem::path tempFolder;  // private to this user, one per app
  bool programs = false;             // the app holds the advanced commands
};

// The app's confinement; its temporary folder ("sys/php-tmp/<id>", 0700) is made.
Result<PHPConfinement> phpConfinementFor(std::string_view appID, bool programs);
// PHP's "-d" settings for it.
std::vector<std::string> phpConfinementArgs(const PHPConfinement& confinement);
// Whether a PHP server started with these arguments may start programs.
bool phpArgsAllowPrograms(const std::vector<std::string>& args);

}  // namespace quorvel
