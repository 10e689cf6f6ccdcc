// The files page script may reach through read_file_bytes and write_file_bytes:
// only those the user handed the program in this run. Reading: a file chosen
// in an open dialog, named on the command line, or passed by a later start.
// Writing: a file chosen in a save dialog.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dispatcher.h"

namespace paperwick {

class PathGrants {
 public:
  void allow_read(const std::string& path);
  void allow_write(const std::string& path);
  bool may_read(const std::string& path) const;
  bool may_write(const std::string& path) const;

  // Records what a file dialog answered: the file chosen in an open dialog
  // may be read, the one chosen in a save dialog written. Any other command
  // or answer grants nothing.
  void record_dialog_choice(std::string_view command, const Answer& answer);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> read_;
  std::set<std::string> write_;
};

// The form in which paths are compared: absolute (a relative path is joined
// to `cwd`), with empty and "." components dropped. ".." is kept as written,
// since what it names depends on the links on the way.
std::string grant_key(std::string_view path, std::string_view cwd);

// The refusals, for paths the user did not hand over.
std::string read_refusal(const std::string& path);
std::string write_refusal(const std::string& path);

}  // namespace paperwick
