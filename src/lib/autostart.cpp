/*
 * Reads the program's command line and manages its desktop autostart entry. own_program_path finds
 * the running executable's absolute path from argv[0], the working folder and PATH, or else from
 * /proc/self/exe. autostart_entry_text quotes that path into the entry's Exec key. set_autostart
 * writes or removes the entry under the user's config folder, and autostart_enabled reads it back.
 * add_autostart_commands registers the two window commands, which work out the entry path on every
 * call.
 */
#include "autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "data_files.h"
#include "dispatcher.h"
#include "pending_open.h"
#include "utf8.h"

namespace paperwick {
namespace fs = std::filesystem;

LaunchFlags launch_flags(const std::vector<std::string>& argv) {
  LaunchFlags flags;
  // Every argument after the program name is scanned, including those after "--".
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == kNewNoteFlag) flags.new_note = true;
    if (argv[i] == kAutostartFlag) flags.autostart = true;
  }
  return flags;
}

CommandLine read_command_line(const std::vector<std::string>& argv) {
  CommandLine line;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Paths of files to import; "--" ends the options, so a file's name may start with "-".
    if (arg == "--") break;
    // Non-options are file paths handled elsewhere; an empty argument counts as one.
    if (arg.empty() || arg[0] != '-') continue;
    // Help and version win even after an unknown option: "--bogus --help" gives Help.
    if (arg == "--help" || arg == "-h") return {CommandLine::Action::Help, {}};
    if (arg == "--version") return {CommandLine::Action::Version, {}};
    if (arg == kNewNoteFlag || arg == kAutostartFlag || arg == "--automation") continue;
    // Only the first unknown option is reported: "--x --y" names --x.
    if (line.action == CommandLine::Action::Run) {
      line.action = CommandLine::Action::Refuse;
      line.problem = "paperwick: unknown option " + arg + " (paperwick --help lists the options)";
    }
  }
  return line;
}

std::string help_text(const std::string& program) {
  return "Usage: " + program +
         " [OPTION...] [FILE.paperwick...]\n"
         "Sticky notes that float on your desktop. Files named are offered for import.\n"
         "\n"
         "  --new-note     make and open a new note (in the running Paperwick, or start it)\n"
         "  --autostart    start with the board minimised, as at login\n"
         "  --help         print this help and exit\n"
         "  --version      print the version and exit\n";
}

Expected<fs::path> autostart_entry_path() {
  auto base = user_folder("XDG_CONFIG_HOME", ".config", "the autostart entry");
  if (!base) return base;
  return *base / "autostart" / (std::string(kAppId) + ".desktop");
}

namespace {

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links; the file must be regular and executable by this process.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

fs::path absolute_from(const std::string& cwd, const fs::path& p) {
  // With an empty cwd a relative path stays relative, and callers then reject it through
  // is_absolute.
  if (p.is_absolute() || cwd.empty()) return p.lexically_normal();
  return (fs::path(cwd) / p).lexically_normal();
}

}  // namespace

std::string started_program_path(const std::string& argv0, const std::string& cwd,
                                 const std::string& path_env, const std::string& self_exe) {
  // A name with "/" is resolved against cwd only, never searched in PATH: "bin/app" in "/home/u"
  // gives "/home/u/bin/app" if it is executable, else self_exe.
  if (argv0.find('/') != std::string::npos) {
    fs::path p = absolute_from(cwd, argv0);
    if (p.is_absolute() && is_executable_file(p)) return p.string();
    return self_exe;
  }
  if (argv0.empty()) return self_exe;
  std::string_view rest = path_env;
  for (;;) {
    std::size_t colon = rest.find(':');
    // The last entry has no colon, so substr(0, npos) takes the rest. PATH "/a::/b" tries "/a",
    // ".", then "/b".
    std::string_view dir = rest.substr(0, colon);
    // An empty entry is the current folder.
    fs::path candidate = absolute_from(cwd, fs::path(dir.empty() ? "." : std::string(dir)) / argv0);
    if (candidate.is_absolute() && is_executable_file(candidate)) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return self_exe;
}

std::string own_program_path(const std::string& argv0) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Errors leave both paths empty, which started_program_path handles as an unknown cwd and an
  // empty fallback.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const char* path_env = std::getenv("PATH");
  return started_program_path(argv0, cwd.string(), path_env ? path_env : "/usr/bin:/bin",
                              self.string());
}

Expected<std::string> desktop_exec_argument(const std::string& arg) {
  if (!is_utf8(arg)) return Failure{"the path is not valid UTF-8"};
  // An empty argument needs quotes to stay an argument at all.
  bool needs_quotes = arg.empty();
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7F) return Failure{"the path holds a control character"};
    if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(static_cast<char>(c)) !=
        std::string_view::npos)
      needs_quotes = true;
  }
  // First the quoting rules of the Exec key, then the escapes of every
  // string value (a backslash is written twice once more), and a literal
  // percent sign doubled so it is no field code.
  std::string quoted;
  if (needs_quotes) quoted += '"';
  for (char c : arg) {
    // Inside quotes these four characters take a backslash, as the Exec key's quoting needs.
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  std::string out;
  // Every backslash is doubled here, including those just added. The path /a b\c becomes "/a b\\c"
  // after quoting and "/a b\\\\c" once written; "100%" becomes "100%%".
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

Expected<std::string> autostart_entry_text(const std::string& program) {
  // A relative or empty path would depend on the folder the session starts in, so only absolute
  // paths are accepted.
  if (program.empty() || program[0] != '/') {
    return Failure{"the program's own path is not known"};
  }
  auto exec = desktop_exec_argument(program);
  if (!exec)
    return Failure{"the program's path cannot go into an autostart entry: " + exec.error()};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Paperwick\n"
         "Comment=Sticky notes on your desktop\n"
         "Exec=" +
         *exec + " " + kAutostartFlag +
         "\n"
         "Icon=com.paperwick.app\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A trailing CR is dropped so files with CRLF line ends read the same.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// A missing file means disabled. An existing one counts as enabled unless its [Desktop Entry]
// group sets Hidden=true or X-GNOME-Autostart-enabled=false, with those exact lowercase values.
Expected<bool> autostart_enabled(const fs::path& entry) {
  auto file = read_existing_file(entry);
  if (!file) return Failure{"Could not read " + entry.string() + ": " + file.error()};
  if (!file->exists) return false;
  std::string_view text = file->text();
  bool in_main_group = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline is still read, and ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Any line starting with "[" opens a group, and keys in other groups are ignored.
    if (line.starts_with("[")) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Status set_autostart(const fs::path& entry, bool enabled, const std::string& program) {
  if (!enabled) {
    // An entry that is already missing counts as disabled, not as a failure.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      return Failure{"Could not remove " + entry.string() + ": " + system_error_text(errno)};
    }
    return ok_status();
  }
  auto text = autostart_entry_text(program);
  if (!text) return Failure{text.error()};
  std::error_code ec;
  // Creates the autostart folder if the config folder lacks it.
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return Failure{"Could not write " + entry.string() + ": " + ec.message()};
  auto written = write_bytes_atomic(entry, *text);
  if (!written) return Failure{"Could not write " + entry.string() + ": " + written.error()};
  return ok_status();
}

void add_autostart_commands(Registry& r) {
  // Any failure from the path or the read goes into the answer unchanged.
  r.sync("get_autostart", Access::AnyWindow, [](HostContext&, const Call&) {
    return answer_of(autostart_entry_path()
                         .and_then([](const fs::path& entry) { return autostart_enabled(entry); })
                         .transform([](bool enabled) { return Json(enabled); }));
  });
  r.sync("set_autostart", Access::AnyWindow, [](HostContext& ctx, const Call& call) {
    bool enabled = Args(call).boolean("enabled");
    // The entry's Exec line uses the program path held in the host context.
    return answer_of(autostart_entry_path().and_then(
        [&](const fs::path& entry) { return set_autostart(entry, enabled, ctx.program_path); }));
  });
}

}  // namespace paperwick
