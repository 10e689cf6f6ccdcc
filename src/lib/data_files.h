// The data folder and the write-through-a-temporary-file procedure that every
// data file goes through.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "interfaces.h"
#include "result.h"

namespace paperwick {

inline constexpr const char* kAppId = "com.paperwick.app";

// Replaces `to` by `from` in one step. Tests swap in one that fails.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from,
                                               const std::filesystem::path& to)>;
std::error_code system_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// The data folder: com.paperwick.app in $XDG_DATA_HOME, or in ~/.local/share
// when that variable is unset, empty or not an absolute path.
Expected<std::filesystem::path> data_folder();

// A per-user base folder: $XDG_VARIABLE when it is an absolute path, else
// `under_home` in the home folder. `what` names the use in the failure text.
Expected<std::filesystem::path> user_folder(const char* xdg_variable,
                                            const std::filesystem::path& under_home,
                                            std::string_view what);

// The path of `name` in the data folder, creating the folder when missing.
Expected<std::filesystem::path> data_file_path(std::string_view name);

// notes.json -> notes.json.tmp, in the same folder.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling, flushes it to stable storage,
// closes it, renames it over `target` and flushes the folder. On failure the
// target keeps its previous content; the temporary sibling may stay behind.
Status write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes,
                          const RenameFn& rename = system_rename);
// The same, for content given as consecutive pieces.
Status write_pieces_atomic(const std::filesystem::path& target,
                           std::span<const std::string_view> pieces,
                           const RenameFn& rename = system_rename);

// Serialises `value` by the JSON writing rules and writes it as above.
Status write_json_atomic(const std::filesystem::path& target, const Json& value,
                         const RenameFn& rename = system_rename);

// What `read_existing_file` found.
class FileText {
 public:
  bool exists = false;
  std::string_view text() const { return {data_.get(), size_}; }

 private:
  friend Expected<FileText> read_existing_file(const std::filesystem::path& path);
  // Not a std::string: filling one would clear every byte before reading.
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Reads a whole file. A missing file (or one whose existence cannot be
// determined) is not an error: it reads as not existing.
Expected<FileText> read_existing_file(const std::filesystem::path& path);

// The text of a system error number, e.g. "Permission denied".
std::string system_error_text(int error_number);

}  // namespace paperwick
