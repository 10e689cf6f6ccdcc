/*
 * Reads and changes GNOME's list of custom keyboard shortcuts so that one entry of it runs the
 * program with `--new-note`. `gnome_shortcuts` checks the desktop and the installed schemas before
 * it opens any settings, and the other helpers read the list of entry paths, test it and write it
 * back. `quick_capture_reach` reports the state to the board. `set_gnome_shortcut` writes or
 * resets the program's entry and adds its path to the list or takes it out.
 */
#include "capture_setting.h"

#include <gio/gio.h>

#include <cstring>
#include <vector>

#include "gobject_ptr.h"

namespace paperwick::shell {

namespace {

// True on a GNOME desktop (XDG_CURRENT_DESKTOP names it among others).
bool gnome_desktop() {
  // The variable is a colon-separated list compared without case, so "ubuntu:GNOME" counts as
  // GNOME.
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  if (desktops == nullptr) return false;
  gchar** names = g_strsplit(desktops, ":", -1);
  bool gnome = false;
  for (gchar** n = names; *n != nullptr; ++n)
    if (g_ascii_strcasecmp(*n, "GNOME") == 0) gnome = true;
  g_strfreev(names);
  return gnome;
}

// GNOME's custom shortcuts, when this desktop is GNOME and its settings are installed.
struct GnomeShortcuts {
  GPtr<GSettings> list;
  GPtr<GSettings> ours;
};

std::optional<GnomeShortcuts> gnome_shortcuts() {
  if (!gnome_desktop()) return std::nullopt;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  // Both schemas and their keys are checked first because GLib aborts the process when settings
  // are made for a schema that is not installed.
  GSettingsSchema* list = g_settings_schema_source_lookup(source, kGnomeMediaKeysSchema, TRUE);
  GSettingsSchema* entry = g_settings_schema_source_lookup(source, kGnomeCustomKeySchema, TRUE);
  bool usable = list != nullptr && entry != nullptr &&
                g_settings_schema_has_key(list, "custom-keybindings") &&
                g_settings_schema_has_key(entry, "command") &&
                g_settings_schema_has_key(entry, "binding") &&
                g_settings_schema_has_key(entry, "name");
  // The schemas serve only the check, so their references are dropped on both outcomes.
  if (list != nullptr) g_settings_schema_unref(list);
  if (entry != nullptr) g_settings_schema_unref(entry);
  if (!usable) return std::nullopt;
  return GnomeShortcuts{
      GPtr<GSettings>(g_settings_new(kGnomeMediaKeysSchema)),
      GPtr<GSettings>(g_settings_new_with_path(kGnomeCustomKeySchema, kGnomeShortcutPath))};
}

std::vector<std::string> custom_paths(GSettings* list) {
  std::vector<std::string> paths;
  // The list comes back NULL-terminated, and an empty list gives no paths.
  gchar** all = g_settings_get_strv(list, "custom-keybindings");
  for (gchar** p = all; *p != nullptr; ++p) paths.emplace_back(*p);
  g_strfreev(all);
  return paths;
}

bool listed(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (p == kGnomeShortcutPath) return true;
  return false;
}

Status write_paths(GSettings* list, const std::vector<std::string>& paths) {
  // The pointers borrow from `paths`, which outlives the call, and GSettings needs the trailing
  // null.
  std::vector<const char*> strv;
  for (const std::string& p : paths) strv.push_back(p.c_str());
  strv.push_back(nullptr);
  if (!g_settings_set_strv(list, "custom-keybindings", strv.data()))
    return Failure{"GNOME's keyboard settings could not be changed"};
  return ok_status();
}

}  // namespace

std::string new_note_command(const std::string& program) {
  std::string name = program.empty() ? std::string("paperwick") : program;
  gchar* quoted = g_shell_quote(name.c_str());
  // A plain path needs no quotes.
  bool plain = name.find_first_of(" \t\n'\"\\$`*?[]#~=%|&;<>(){}!") == std::string::npos;
  // "/usr/bin/paperwick" holds none of the listed characters and gives "/usr/bin/paperwick
  // --new-note". "/opt/my apps/paperwick" is quoted as "'/opt/my apps/paperwick' --new-note".
  std::string command = (plain ? name : std::string(quoted)) + " --new-note";
  g_free(quoted);
  return command;
}

void add_quick_capture_operations(Registry& registry, std::function<GlobalHotkey::Reach()> reach) {
  registry.sync("quick_capture_reach", Access::BoardOnly, [reach](HostContext& ctx, const Call&) {
    auto gnome = gnome_shortcuts();
    const char* gnome_state = "absent";
    // The answer is "absent" without usable GNOME settings, otherwise "on" only while the
    // program's path is in the list.
    if (gnome) gnome_state = listed(custom_paths(gnome->list.get())) ? "on" : "off";
    return Answer::ok(Json{{"everywhere", reach() == GlobalHotkey::Reach::Everywhere},
                           {"gnome", gnome_state},
                           {"command", new_note_command(ctx.program_path)}});
  });
  registry.sync("set_gnome_shortcut", Access::BoardOnly, [](HostContext& ctx, const Call& call) {
    bool enabled = Args(call).boolean("enabled");
    auto gnome = gnome_shortcuts();
    if (!gnome) return Answer::fail("GNOME's keyboard settings are not available here");
    std::vector<std::string> paths = custom_paths(gnome->list.get());
    Status written = ok_status();
    if (enabled) {
      GSettings* ours = gnome->ours.get();
      std::string command = new_note_command(ctx.program_path);
      // Delayed mode holds the three keys back so that apply writes them together.
      g_settings_delay(ours);
      g_settings_set_string(ours, "name", "Paperwick: new note");
      g_settings_set_string(ours, "command", command.c_str());
      g_settings_set_string(ours, "binding", "<Control><Shift>n");
      g_settings_apply(ours);
      // The path is appended only when missing, so enabling twice leaves one entry.
      if (!listed(paths)) {
        paths.emplace_back(kGnomeShortcutPath);
        written = write_paths(gnome->list.get(), paths);
      }
    } else {
      // Only the program's own entry leaves the list; every other stays as it was.
      std::vector<std::string> kept;
      for (std::string& p : paths)
        if (p != kGnomeShortcutPath) kept.push_back(std::move(p));
      // The list is written back only when the program's entry was actually in it.
      if (kept.size() != paths.size()) written = write_paths(gnome->list.get(), kept);
      for (const char* key : {"name", "command", "binding"})
        g_settings_reset(gnome->ours.get(), key);
    }
    // Flushes pending writes to the settings backend before the board gets its answer.
    g_settings_sync();
    return answer_of(written);
  });
}

}  // namespace paperwick::shell
