// File choosers and message boxes, shown for one window and answered later.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace paperwick::shell {

struct FileFilterSpec {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;  // save only: a name, or a full path
  std::vector<FileFilterSpec> filters;
};

enum class MessageKind { Info, Warning, Error };

// `done` receives the chosen path, or nothing when the dialog was cancelled.
void show_open_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);
void show_save_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);
// `done` receives true for OK. With `confirm` false there is only an OK button.
// A confirmation's OK button says `ok_label` when that is not empty, and its
// Cancel button is the default: Enter alone never confirms.
void show_message(GtkWindow* parent, const std::string& title, const std::string& message,
                  MessageKind kind, bool confirm, const std::string& ok_label,
                  std::function<void(bool)> done);

// The path with ".ext" added, unless it already ends so in either letter case.
std::string with_extension(const std::string& path, const std::string& extension);

// "*.ext" matching either letter case.
std::string case_insensitive_glob(const std::string& extension);

}  // namespace paperwick::shell
