/*
 * Turns a task into the text of its Linux files, a launcher for sh and a desktop autostart entry,
 * and reads launchers and cron lines back into their parts. The script it builds runs top to
 * bottom: environment, due check, crontab check, working folder, detached start and, for a single
 * run, removal of its own crontab block. Builder and reader share the spawn line's prefix and word
 * order, so a change to that line has to be made on both sides. Quoting is done once per layer,
 * for sh, for the Exec line and for cron, and the readers undo it in reverse. The functions return
 * text or parsed values and write no file themselves.
 */
#include "skills/task_scheduler/task_scheduler_posix.h"

#include <cstdlib>

#include "base/identifier.h"
#include "base/url.h"
#include "skills/task_scheduler/task_scheduler_cron.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Shared by the builder and by writtenTaskCommand, which finds the command through this exact
// prefix; a different spelling would make existing launchers unreadable.
constexpr std::string_view kSpawnLinePrefix = "setsid /bin/sh -c '";
// Status 0, so a run whose block is gone ends quietly instead of as a failed job.
constexpr std::string_view kExistsCheckTail = " || exit 0";

// The words of a line of sh as this program writes them: 'quoted' runs, \x
// escapes and bare characters, split at blanks.
std::vector<std::string> shellWords(std::string_view line) {
  // Quoted and bare pieces that touch join into one word, so 'it'\''s' comes back as it's. An open
  // quote gives no words at all, which callers treat as an unreadable line.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else if (c == '\'') {
      // Set even when the quotes hold nothing, so '' still counts as a word and later words keep
      // their positions.
      inWord = true;
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return {};
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\' && i + 1 < line.size()) {
      inWord = true;
      word += line[++i];
    } else {
      inWord = true;
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// Splits at line feeds without a last empty line: "a\nb\n" gives two items. The views point into
// the caller's text and live no longer than it does.
std::vector<std::string_view> textLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Unset and empty variables are left out, so the launcher does not export a blank over a value its
// own session supplies.
TaskEnvironment taskLauncherEnvironment() {
  TaskEnvironment env;
  for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PATH"})
    if (const char* value = std::getenv(name); value && *value) env.emplace_back(name, value);
  return env;
}

// Backslashes are special only in front of a double quote: C:\dir stays as it is, while \" is a
// literal quote. Quotes group blanks and are dropped, "" yields an empty argument, and a quote
// left open takes the rest of the tail into one argument.
std::vector<std::string> splitTaskCommandTail(std::string_view tail) {
  std::vector<std::string> out;
  std::string current;
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) out.push_back(std::exchange(current, {}));
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < tail.size() && tail[i] == '\\') ++n, ++i;
      if (i < tail.size() && tail[i] == '"') {
        // Each pair before a quote gives one backslash, and an odd one left over makes the quote
        // literal. Three backslashes and a quote give \" in the argument; two give one backslash
        // and open or close a quoted run.
        current.append(n / 2, '\\');
        if (n % 2 == 1) current += '"';
        else quoted = !quoted;
      } else {
        current.append(n, '\\');
        // The inner loop stopped on the first character after the backslashes; stepping back lets
        // the outer loop's increment land on it again.
        --i;
      }
    } else if (c == '"') {
      quoted = !quoted;
    } else {
      current += c;
    }
  }
  if (inWord) out.push_back(std::move(current));
  return out;
}

// Nothing expands inside single quotes in sh, so only the quote itself needs work: it's becomes
// 'it'\''s'. Empty text gives '', which still counts as one argument.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Dates become day numbers with the year starting in March, which puts the leap day last;
// 1970-01-01 is day 0. Times before START are not due. Hours need a whole multiple of 60 minutes,
// while day, week and month only count calendar units and leave the time of day to the cron line.
// Weeks turn over on Sunday: from Monday 2024-01-01 with N 2, the 8th gives (7 + 1) / 7 = 1, not
// due, and Sunday the 14th gives 14 / 7 = 2, due.
std::string_view taskRunDueShellFunction() {
  // Pure arithmetic on the local clock's digits: no process per check, and
  // the same answer as cronRunDue for any NOW a test hands it.
  return "quorvel_task_day() {\n"
         "  q_y=$(($1 / 10000)); q_m=$(($1 / 100 % 100)); q_d=$(($1 % 100))\n"
         "  [ \"$q_m\" -le 2 ] && q_y=$((q_y - 1))\n"
         "  q_day=$((q_y / 400 * 146097 + q_y % 400 * 365 + q_y % 400 / 4 - q_y % 400 / 100 +"
         " (153 * ((q_m + 9) % 12) + 2) / 5 + q_d - 1 - 719468))\n"
         "}\n"
         "quorvel_task_due() {\n"
         "  q_now=$1\n"
         "  case ${2-} in\n"
         "    after) [ \"$q_now\" -ge \"${3-0}\" ]; return ;;\n"
         "    every) q_unit=${3-}; q_every=${4-1}; q_start=${5-0} ;;\n"
         "    *) return 1 ;;\n"
         "  esac\n"
         "  [ \"$q_now\" -ge \"$q_start\" ] || return 1\n"
         "  quorvel_task_day $((q_now / 10000)); q_dnow=$q_day\n"
         "  quorvel_task_day $((q_start / 10000)); q_dstart=$q_day\n"
         "  q_min=$(((q_dnow - q_dstart) * 1440 + q_now / 100 % 100 * 60 + q_now % 100 -"
         " q_start / 100 % 100 * 60 - q_start % 100))\n"
         "  case $q_unit in\n"
         "    minute) q_n=$q_min ;;\n"
         "    hour) q_n=$((q_min / 60)); [ $((q_min % 60)) -eq 0 ] || return 1 ;;\n"
         "    day) q_n=$((q_dnow - q_dstart)) ;;\n"
         "    week) q_n=$(((q_dnow - q_dstart + (q_dstart % 7 + 11) % 7) / 7)) ;;\n"
         "    month) q_n=$((q_now / 100000000 * 12 + q_now / 1000000 % 100 -"
         " q_start / 100000000 * 12 - q_start / 1000000 % 100)) ;;\n"
         "    *) return 1 ;;\n"
         "  esac\n"
         "  [ $((q_n % q_every)) -eq 0 ]\n"
         "}\n";
}

// Every value from the task passes through shellQuoted before it enters the script. The single-run
// part waits up to 60 seconds for the lock, since reading and rewriting the crontab must not
// interleave with another holder of it. A failed read or filter leaves the crontab untouched, and
// the launcher deletes itself only after the new crontab was accepted. The awk program gets its
// markers through the environment, where backslashes in them are not interpreted.
std::string posixTaskLauncherScript(const PosixTaskLauncher& l) {
  // Drops its own block, matching the markers exactly; a block whose end
  // marker is missing is kept, as the program itself keeps it.
  static constexpr std::string_view kDropBlock =
      "s && index($0, ENVIRON[\"P\"]) == 1 { printf \"%s\", b; s = 0; b = \"\" }\n"
      "$0 == ENVIRON[\"B\"] { s = 1; b = $0 \"\\n\"; next }\n"
      "s && $0 == ENVIRON[\"E\"] { s = 0; b = \"\"; next }\n"
      "s { b = b $0 \"\\n\"; next }\n"
      "{ print }\n"
      "END { if (s) printf \"%s\", b }";
  std::string out =
      "#!/bin/sh\n"
      "# Starts a scheduled task while its block is in the crontab: \"run\" at once,\n"
      "# \"once DATE\" on that date only, \"after START\" and \"every UNIT N START\" on the\n"
      "# runs the local clock makes due.\n";
  // Exported first, because cron's own PATH is short and date, crontab and setsid are looked up
  // through this one.
  for (const auto& [name, value] : l.environment) out += "export " + name + "=" + shellQuoted(value) + "\n";
  out += taskRunDueShellFunction();
  // The mode and its values go to quorvel_task_due as they stand, so "every day 2 START" arrives
  // there as arguments 2 to 5, after NOW. An unknown mode starts nothing.
  out += "case \"${1-run}\" in\n"
         "  run) ;;\n"
         "  once) [ \"$(date +%Y-%m-%d)\" = \"${2-}\" ] || exit 0 ;;\n"
         "  after | every) quorvel_task_due \"$(date +%Y%m%d%H%M)\" \"$@\" || exit 0 ;;\n"
         "  *) exit 0 ;;\n"
         "esac\n";
  // A launcher whose block is gone (a delete cut short) starts nothing.
  const auto crontab = [&](std::string_view arg) {
    // The braces make the user test and either crontab call one command, so a pipe or redirection
    // written after it, or input piped into it, covers both branches. Plain crontab is used when
    // the user already matches, since -u is normally reserved for root.
    if (l.crontabUser.empty()) return "crontab " + std::string(arg);
    const std::string user = shellQuoted(l.crontabUser);
    return "{ if [ \"$(id -un)\" = " + user + " ]; then crontab " + std::string(arg) + "; else crontab -u " + user +
           " " + std::string(arg) + "; fi; }";
  };
  // The status of the pipeline is grep's, so an unreadable crontab counts as a missing block. -F
  // takes the token literally and -e keeps a leading dash from being read as an option.
  out += crontab("-l") + " 2>/dev/null | grep -qF -e " + shellQuoted(l.existsToken) + std::string(kExistsCheckTail) + "\n";
  // Comes before the start so that a relative command resolves in this folder. writtenTaskCommand
  // recognises this line by its start and its "|| exit 1".
  if (!l.command.workingDir.empty()) out += "cd " + shellQuoted(l.command.workingDir) + " || exit 1\n";
  out += "export " + std::string(kTaskLauncherMarker) + "=" + shellQuoted(l.groupMarker) + "\n";
  // The pid file is passed as $0 and the command with its arguments as "$@", so no task text is
  // parsed as script. The inner shell writes its own id and removes the file only if that id is
  // still there, because a later run may have replaced it. The inner script sits in single quotes
  // and so cannot contain one.
  out += std::string(kSpawnLinePrefix) +
         "echo $$ >\"$0\"; \"$@\"; s=$?; [ \"$(cat \"$0\" 2>/dev/null)\" = \"$$\" ] && rm -f \"$0\"; exit $s' " +
         shellQuoted(l.pidFile.string()) + " " + shellQuoted(l.command.command);
  for (const auto& a : l.command.args) out += " " + shellQuoted(a);
  for (const auto& a : splitTaskCommandTail(l.command.arguments)) out += " " + shellQuoted(a);
  // The background start lets the launcher go on to the block removal while the task runs.
  // "</dev/null" also marks the end of the arguments for writtenTaskCommand.
  out += " </dev/null >/dev/null 2>&1 &\n";
  // A single run takes its block out once started, under the program's lock,
  // and then itself: the block goes first, its files after.
  out += "if [ \"${1-}\" = once ]; then\n"
         "  (\n"
         "    flock -w 60 9 || exit 0\n"
         "    current=$(" + crontab("-l") + " 2>/dev/null) || exit 0\n"
         "    next=$(printf '%s\\n' \"$current\" | B=" +
         shellQuoted(l.beginMarker) + " E=" + shellQuoted(l.endMarker) + " P=" +
         shellQuoted(cronBlockBeginMarker({})) + " awk " + shellQuoted(kDropBlock) +
         ") || exit 0\n"
         "    printf '%s\\n' \"$next\" | " + crontab("-") + " && rm -f " +
         shellQuoted(l.self.string()) +
         "\n"
         "  ) 9>>" +
         shellQuoted(l.lockFile.string()) + "\nfi\n";
  return out;
}

// Two layers of escaping, the argument's quoting first and the entry's string rules second. A
// dollar sign becomes \$ and then \\$, and one backslash ends up as four; swapping the passes
// would give another result.
std::string taskExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value is a desktop-entry string too: its backslashes are doubled again,
  // and "%" would start a field code.
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// Control characters are dropped from Name, since a line feed in a task name would begin a new
// key; the comparison is unsigned so that UTF-8 bytes stay. The full name survives escaped in
// X-Quorvel-Task. The arguments are appended unescaped and must be plain words.
std::string taskAutostartEntry(std::string_view taskName, const fs::path& launcher,
                               const std::vector<std::string>& args, bool enabled) {
  std::string name;
  for (const char c : taskName)
    if (static_cast<unsigned char>(c) >= 0x20) name += c;
  std::string exec = taskExecArgument(launcher.string());
  for (const auto& a : args) exec += " " + a;
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
         "\nNoDisplay=true\nX-Quorvel-Task=" + pathEscape(taskName) + "\nHidden=" + (enabled ? "false" : "true") +
         "\n";
}

// A line commented out with "# " is read like an active one. An "@" line has one schedule field
// and others have five, so "30 9 * * * '/a/b.sh' once 2024-05-01" gives /a/b.sh. Too few fields,
// an open quote or a first word that is not an absolute path gives nothing.
std::optional<fs::path> cronLineLauncher(std::string_view line) {
  if (line.starts_with("# ")) line.remove_prefix(2);
  std::size_t fieldsLeft = line.starts_with("@") ? 1 : 5;
  std::size_t at = 0;
  while (fieldsLeft > 0 && at < line.size()) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    at = line.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    --fieldsLeft;
  }
  // Cron's own escape of "%" comes off before the shell reads the line.
  std::string command;
  for (std::size_t i = at; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '%') continue;
    command += line[i];
  }
  const auto words = shellWords(command);
  if (words.empty() || words[0].empty() || words[0].front() != '/') return std::nullopt;
  return fs::path(words[0]);
}

// Reads only up to the first spawn line, keeping the folder of the last matching cd before it. The
// old tail was already split when written, so its parts return in args and arguments stays empty.
// A spawn line with fewer than six words or an empty command is an error.
Result<TaskCommandSpec> writtenTaskCommand(std::string_view text) {
  TaskCommandSpec written;
  bool found = false;
  for (const std::string_view line : textLines(text)) {
    if (line.starts_with("cd ") && line.ends_with(" || exit 1")) {
      const auto words = shellWords(line.substr(3, line.size() - 3 - std::string_view(" || exit 1").size()));
      if (words.size() == 1) written.workingDir = words[0];
    }
    if (!line.starts_with(kSpawnLinePrefix)) continue;
    // setsid /bin/sh -c SCRIPT PIDFILE COMMAND ARGS... </dev/null ...
    const auto words = shellWords(line);
    if (words.size() < 6) break;
    written.command = words[5];
    for (std::size_t i = 6; i < words.size() && words[i] != "</dev/null"; ++i) written.args.push_back(words[i]);
    found = !written.command.empty();
    break;
  }
  if (!found) return fail("o launcher da tarefa não tem o formato esperado", ErrorKind::Invalid);
  return written;
}

// The first option that carries a value decides, and an invalid id there gives an empty result
// without looking further. Only args is searched, not the ready-made tail.
std::string taskCommandOpensApp(const TaskCommandSpec& command) {
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    std::string_view id;
    if (command.args[i] == "--open-app" && i + 1 < command.args.size()) id = command.args[i + 1];
    else if (command.args[i].starts_with("--open-app=")) id = std::string_view(command.args[i]).substr(11);
    else continue;
    return validateAppID(id) ? std::string(id) : std::string();
  }
  return {};
}

std::string withTaskExistsCheck(std::string_view text, std::string_view beginMarker) {
  const std::string check =
      "crontab -l 2>/dev/null | grep -qxF -e " + shellQuoted(beginMarker) + std::string(kExistsCheckTail) + "\n";
  // Makes a second call with the same marker return the text unchanged.
  if (text.find(check) != std::string_view::npos) return std::string(text);
  const std::size_t firstLine = text.find('\n');
  if (firstLine == std::string_view::npos) return std::string(text) + "\n" + check;
  // Goes right below the first line, which has to stay first for "#!" to work, and ahead of
  // anything the launcher does.
  return std::string(text.substr(0, firstLine + 1)) + check + std::string(text.substr(firstLine + 1));
}

}  // namespace quorvel
