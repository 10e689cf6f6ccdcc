#include "dialogs.h"

#include <cctype>
#include <memory>

#include "gobject_ptr.h"

namespace paperwick::shell {

std::string case_insensitive_glob(const std::string& extension) {
  std::string glob = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      glob += '[';
      glob += static_cast<char>(std::tolower(c));
      glob += static_cast<char>(std::toupper(c));
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      glob += '[';
      glob += static_cast<char>(c);
      glob += ']';
    } else {
      glob += static_cast<char>(c);
    }
  }
  return glob;
}

namespace {

struct ChooserJob {
  std::function<void(std::optional<std::string>)> done;
  // Save with one filter of one extension: the extension a name typed
  // without it is given, as the file is then written under that name.
  std::string extension;
};

// The toolkit asks before replacing the name the user typed; a name typed
// without the extension is written with it, so that file needs asking about
// too. Answers true when it may be replaced.
bool confirm_replace(GtkWindow* parent, const std::string& path) {
  GChars base(g_path_get_basename(path.c_str()));
  GChars dir(g_path_get_dirname(path.c_str()));
  GChars dir_name(g_path_get_basename(dir.get()));
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
      "A file named \u201c%s\u201d already exists. Do you want to replace it?", base.get());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(box),
      "The file already exists in \u201c%s\u201d. Replacing it will overwrite its contents.",
      dir_name.get());
  gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "_Replace", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(box), "Replace File");
  // Run to its answer, as the toolkit's own question is.
  gint answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return answer == GTK_RESPONSE_ACCEPT;
}

// Destroys the dialog once the event being handled has returned. A response
// can come from inside the dialog's own key handling (Enter in its location
// field, whose completion popup holds the keyboard): hiding or destroying it
// there leaves that event with a widget that is no longer realised. (The
// toolkit's native chooser hides its dialog from inside the response, which
// is why the plain dialog is used.)
void dismiss_later(GtkWidget* dialog) {
  g_idle_add(
      [](gpointer d) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(d));
        g_object_unref(d);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(dialog));
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<ChooserJob*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GChars file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (file.get()) path = file.str();
  }
  if (path && !pending->extension.empty()) {
    std::string full = with_extension(*path, pending->extension);
    if (full != *path) {
      if (g_file_test(full.c_str(), G_FILE_TEST_EXISTS) &&
          !confirm_replace(GTK_WINDOW(dialog), full)) {
        return;  // not replaced: the chooser stays open for another name
      }
      path = full;
    }
  }
  std::unique_ptr<ChooserJob> job(pending);
  g_signal_handlers_disconnect_by_data(dialog, data);
  job->done(path);
  dismiss_later(GTK_WIDGET(dialog));
}

// The documents folder (XDG user dirs) when it exists, else the home folder.
const char* start_folder() {
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
  return g_get_home_dir();
}

void show_chooser(GtkWindow* parent, GtkFileChooserAction action, const FileDialogOptions& options,
                  std::function<void(std::optional<std::string>)> done) {
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* title =
      options.title.empty() ? (save ? "Save File" : "Open File") : options.title.c_str();
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  for (const FileFilterSpec& spec : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.name.c_str());
    for (const std::string& ext : spec.extensions) {
      gtk_file_filter_add_pattern(filter, case_insensitive_glob(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // Files start in the user's documents folder, not where the program happened to be started.
  if (const char* folder = start_folder()) gtk_file_chooser_set_current_folder(chooser, folder);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.default_path.empty()) {
      if (g_path_is_absolute(options.default_path.c_str())) {
        GChars dir(g_path_get_dirname(options.default_path.c_str()));
        GChars base(g_path_get_basename(options.default_path.c_str()));
        gtk_file_chooser_set_current_folder(chooser, dir.get());
        gtk_file_chooser_set_current_name(chooser, base.get());
      } else {
        gtk_file_chooser_set_current_name(chooser, options.default_path.c_str());
      }
    }
  }
  auto* job = new ChooserJob{std::move(done), {}};
  if (save && options.filters.size() == 1 && options.filters[0].extensions.size() == 1) {
    job->extension = options.filters[0].extensions[0];
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), job);
  // Closed with its parent before an answer: the page still gets one.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(data));
                     job->done(std::nullopt);
                   }),
                   job);
  gtk_widget_show(dialog);
}

struct MessageJob {
  std::function<void(bool)> done;
  bool ok = false;
  // The parent, kept above other windows while the box is open when it was
  // not already (a box goes with its parent's layer, and a pinned note
  // would otherwise hide it).
  GtkWindow* lifted = nullptr;
};

// A button label whose first letter is its mnemonic (Alt with that letter
// presses it), the other underscores shown as they are.
std::string mnemonic_label(const std::string& text) {
  std::string label = "_";
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

bool kept_above(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE) != 0;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<MessageJob*>(data)->ok = response == GTK_RESPONSE_OK;
  // The response comes from inside the box's own event handling (Enter on
  // its default button): destroy it once that has returned.
  gtk_widget_hide(GTK_WIDGET(dialog));
  dismiss_later(GTK_WIDGET(dialog));
}

// Runs once however the box goes away: answered, or closed with its window.
void on_message_destroy(GtkWidget*, gpointer data) {
  std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(data));
  if (job->lifted) {
    gtk_window_set_keep_above(job->lifted, FALSE);
    g_object_unref(job->lifted);
  }
  job->done(job->ok);
}

}  // namespace

std::string with_extension(const std::string& path, const std::string& extension) {
  std::string suffix = "." + extension;
  if (path.size() >= suffix.size()) {
    std::string tail = path.substr(path.size() - suffix.size());
    bool same = true;
    for (size_t i = 0; i < suffix.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(tail[i])) ==
                         std::tolower(static_cast<unsigned char>(suffix[i]));
    }
    if (same) return path;
  }
  return path + suffix;
}

void show_open_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  show_chooser(parent, GTK_FILE_CHOOSER_ACTION_OPEN, options, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  show_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, options, std::move(done));
}

void show_message(GtkWindow* parent, const std::string& title, const std::string& message,
                  MessageKind kind, bool confirm, const std::string& ok_label,
                  std::function<void(bool)> done) {
  GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                        : confirm                      ? GTK_MESSAGE_QUESTION
                                                       : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", message.c_str());
  if (confirm) {
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    GtkWidget* ok = gtk_dialog_add_button(
        GTK_DIALOG(dialog), ok_label.empty() ? "_OK" : mnemonic_label(ok_label).c_str(),
        GTK_RESPONSE_OK);
    if (kind == MessageKind::Warning) {
      gtk_style_context_add_class(gtk_widget_get_style_context(ok), "destructive-action");
    }
    // Enter (and a key press that lands on the focused button) cancels.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(cancel);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Paperwick" : title.c_str());
  auto* job = new MessageJob{std::move(done)};
  if (parent && !kept_above(parent)) {
    job->lifted = GTK_WINDOW(g_object_ref(parent));
    gtk_window_set_keep_above(parent, TRUE);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), job);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroy), job);
  gtk_widget_show(dialog);
}

}  // namespace paperwick::shell
