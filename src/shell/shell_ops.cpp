/*
 * Builds a table of window-shell operations keyed by name and registers each one as an
 * asynchronous handler that only program windows may call. Each registered handler looks up the
 * calling window by its label and fails with "not a Paperwick window" when it finds none.
 * Otherwise it runs the operation on that window. Operations read their arguments through Args,
 * whose reader lambdas throw std::invalid_argument on a bad value before anything happens. Each
 * one answers through the reply, either at once or, for dialogs, once the user answers. Monitor
 * rectangles are reported in physical pixels: GDK's logical values are multiplied by the monitor's
 * scale factor.
 */
#include "shell_ops.h"

#include <cmath>
#include <stdexcept>

#include "dialogs.h"
#include "engine_env.h"

namespace paperwick::shell {

namespace {

// Every field is multiplied by the same scale; a logical geometry of 1280x800 at scale 2 becomes
// 2560x1600.
Json rect_json(const GdkRectangle& r, int scale) {
  return Json{{"x", r.x * scale},
              {"y", r.y * scale},
              {"width", r.width * scale},
              {"height", r.height * scale}};
}

Json monitor_json(GdkMonitor* monitor) {
  int scale = gdk_monitor_get_scale_factor(monitor);
  // A scale below 1 is treated as 1, so the rectangles never collapse to zero or flip sign.
  if (scale < 1) scale = 1;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  // The model may be null, and the name is then an empty string.
  const char* model = gdk_monitor_get_model(monitor);
  Json m = rect_json(geometry, scale);
  m["name"] = model ? model : "";
  m["scaleFactor"] = scale;
  m["workArea"] = rect_json(work, scale);
  return m;
}

// A logical size for window_set_size: any number from 1 to 100000.
int logical_length(const Args& args, const char* key) {
  // Any finite number from 1 to 100000 is rounded to the nearest int, with halves going away from
  // zero: 640.5 becomes 641. A value of 0.5, NaN or a string throws instead.
  return args.read<int>(key, [](const Json& v) {
    if (!v.is_number()) throw std::invalid_argument(Args::type_mismatch(v, "a number"));
    double d = v.get<double>();
    if (!std::isfinite(d) || d < 1 || d > 100000)
      throw std::invalid_argument("invalid value: " + v.dump() +
                                  ", expected a size from 1 to 100000");
    return static_cast<int>(std::lround(d));
  });
}

std::vector<FileFilterSpec> read_filters(const Args& args) {
  // An absent "filters" gives an empty list. When present, it must be an array of objects, each
  // with a string name and an array of string extensions; the first bad element throws and rejects
  // the whole call.
  auto filters = args.read_optional<std::vector<FileFilterSpec>>("filters", [](const Json& v) {
    if (!v.is_array()) throw std::invalid_argument(Args::type_mismatch(v, "a sequence of filters"));
    std::vector<FileFilterSpec> out;
    for (const Json& f : v) {
      if (!f.is_object()) throw std::invalid_argument(Args::type_mismatch(f, "struct FileFilter"));
      auto name = f.find("name");
      auto exts = f.find("extensions");
      if (name == f.end()) throw std::invalid_argument("missing field `name`");
      if (exts == f.end()) throw std::invalid_argument("missing field `extensions`");
      if (!name->is_string()) throw std::invalid_argument(Args::type_mismatch(*name, "a string"));
      if (!exts->is_array()) throw std::invalid_argument(Args::type_mismatch(*exts, "a sequence"));
      FileFilterSpec spec{name->get<std::string>(), {}};
      for (const Json& e : *exts) {
        if (!e.is_string()) throw std::invalid_argument(Args::type_mismatch(e, "a string"));
        spec.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(spec));
    }
    return out;
  });
  return filters.value_or(std::vector<FileFilterSpec>{});
}

MessageKind read_kind(const Args& args) {
  // A missing "kind" means Info, and an unknown name throws with the accepted names listed.
  auto kind = args.read_optional<MessageKind>("kind", [](const Json& v) {
    if (!v.is_string()) throw std::invalid_argument(Args::type_mismatch(v, "a string"));
    std::string k = v.get<std::string>();
    if (k == "info") return MessageKind::Info;
    if (k == "warning") return MessageKind::Warning;
    if (k == "error") return MessageKind::Error;
    throw std::invalid_argument("unknown variant `" + k +
                                "`, expected one of `info`, `warning`, `error`");
  });
  return kind.value_or(MessageKind::Info);
}

// Shared by dialog_open and dialog_save; only the save dialog reads defaultPath.
void file_dialog(AppWindow& w, const Call& call, const Reply& done, bool save) {
  Args args(call);
  FileDialogOptions options;
  options.title = args.optional_string("title").value_or("");
  if (save) options.default_path = args.optional_string("defaultPath").value_or("");
  options.filters = read_filters(args);
  // Takes `done` by copy because the dialog answers after this function has returned. The answer
  // is the chosen path, or JSON null when the dialog gives no path.
  auto answer = [done](std::optional<std::string> path) {
    done(Answer::ok(path ? Json(*path) : Json(nullptr)));
  };
  if (save) {
    show_save_dialog(w.window, options, answer);
  } else {
    show_open_dialog(w.window, options, answer);
  }
}

void message_box(AppWindow& w, const Call& call, const Reply& done, bool confirm) {
  Args args(call);
  std::string message = args.string("message");
  // The title falls back to "Paperwick", and okLabel is read only for a confirm.
  std::string title = args.optional_string("title").value_or("Paperwick");
  MessageKind kind = read_kind(args);
  std::string ok_label = confirm ? args.optional_string("okLabel").value_or("") : "";
  // A message box answers null, while a confirm answers the boolean the dialog reports.
  show_message(w.window, title, message, kind, confirm, ok_label,
               [done, confirm](bool ok) { done(Answer::ok(confirm ? Json(ok) : Json(nullptr))); });
}

// Addresses handed to the system browser: web pages and mail only, never
// files or programs.
bool openable_url(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  // An address that does not parse is never opened.
  if (!uri) return false;
  std::string scheme = g_uri_get_scheme(uri);
  bool has_host = g_uri_get_host(uri) && *g_uri_get_host(uri);
  g_uri_unref(uri);
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (scheme == "http" || scheme == "https") return has_host;
  return scheme == "mailto";
}

// The operations, by name.
std::map<std::string, ShellOp> make_table() {
  std::map<std::string, ShellOp> t;
  t["window_outer_position"] = [](Windows&, AppWindow& w, const Call&, Reply done) {
    int x = 0, y = 0;
    // Coordinates and sizes come from the Windows helpers and are passed through unchanged.
    Windows::outer_position(w, x, y);
    done(Answer::ok(Json{{"x", x}, {"y", y}}));
  };
  t["window_inner_size"] = [](Windows&, AppWindow& w, const Call&, Reply done) {
    int width = 0, height = 0;
    Windows::inner_size(w, width, height);
    done(Answer::ok(Json{{"width", width}, {"height", height}}));
  };
  t["window_scale_factor"] = [](Windows&, AppWindow& w, const Call&, Reply done) {
    done(Answer::ok(Windows::scale_of(w)));
  };
  t["window_set_size"] = [](Windows&, AppWindow& w, const Call& call, Reply done) {
    Args args(call);
    // Both lengths are checked before the resize, so a bad height leaves the window as it was.
    int width = logical_length(args, "width");
    int height = logical_length(args, "height");
    gtk_window_resize(w.window, width, height);
    done(Answer::ok());
  };
  t["window_set_always_on_top"] = [](Windows&, AppWindow& w, const Call& call, Reply done) {
    gtk_window_set_keep_above(w.window, Args(call).boolean("alwaysOnTop"));
    done(Answer::ok());
  };
  t["window_close"] = [](Windows&, AppWindow& w, const Call&, Reply done) {
    // Answer first: the page goes away with its window.
    done(Answer::ok());
    // The close waits for an idle callback, and the extra reference keeps the GtkWindow alive
    // until that callback has closed it and dropped the reference.
    GtkWindow* window = w.window;
    g_object_ref(window);
    g_idle_add(
        [](gpointer data) -> gboolean {
          gtk_window_close(GTK_WINDOW(data));
          g_object_unref(data);
          return G_SOURCE_REMOVE;
        },
        window);
  };
  t["window_start_dragging"] = [](Windows&, AppWindow& w, const Call&, Reply done) {
    // A press_button of 0 means no press is recorded, so no drag starts, but the call still
    // answers ok. Otherwise the drag uses the button, root position and time of the recorded
    // press.
    if (w.press_button != 0) {
      gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press_button), w.press_root_x,
                                 w.press_root_y, w.press_time);
    }
    done(Answer::ok());
  };
  t["show_board"] = [](Windows& windows, AppWindow& w, const Call&, Reply done) {
    // The press on the page's button is the user's request for the focus.
    windows.show_board(w.press_time);
    done(Answer::ok());
  };
  t["window_take_held_keys"] = [](Windows& windows, AppWindow& w, const Call&, Reply done) {
    done(Answer::ok(windows.key_hold().take(w.label)));
  };
  t["window_start_resize_dragging"] = [](Windows&, AppWindow& w, const Call& call, Reply done) {
    GdkWindowEdge edge = Args(call).read<GdkWindowEdge>("edge", [](const Json& v) {
      // Built once on first use; an unknown edge throws before any resize begins.
      static const std::map<std::string, GdkWindowEdge> kEdges = {
          {"n", GDK_WINDOW_EDGE_NORTH},       {"s", GDK_WINDOW_EDGE_SOUTH},
          {"e", GDK_WINDOW_EDGE_EAST},        {"w", GDK_WINDOW_EDGE_WEST},
          {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
          {"se", GDK_WINDOW_EDGE_SOUTH_EAST}, {"sw", GDK_WINDOW_EDGE_SOUTH_WEST},
      };
      if (!v.is_string()) throw std::invalid_argument(Args::type_mismatch(v, "a string"));
      auto found = kEdges.find(v.get<std::string>());
      if (found == kEdges.end())
        throw std::invalid_argument(
            "unknown variant `" + v.get<std::string>() +
            "`, expected one of `n`, `s`, `e`, `w`, `ne`, `nw`, `se`, `sw`");
      return found->second;
    });
    // The same recorded-press guard as window_start_dragging.
    if (w.press_button != 0) {
      gtk_window_begin_resize_drag(w.window, edge, static_cast<gint>(w.press_button),
                                   w.press_root_x, w.press_root_y, w.press_time);
    }
    done(Answer::ok());
  };
  t["window_toggle_maximize"] = [](Windows&, AppWindow& w, const Call&, Reply done) {
    if (gtk_window_is_maximized(w.window)) {
      gtk_window_unmaximize(w.window);
    } else {
      gtk_window_maximize(w.window);
    }
    done(Answer::ok());
  };
  t["monitors_available"] = [](Windows&, AppWindow&, const Call&, Reply done) {
    done(Answer::ok(monitors_json()));
  };
  t["monitor_primary"] = [](Windows&, AppWindow&, const Call&, Reply done) {
    GdkDisplay* display = gdk_display_get_default();
    // Falls back to the first monitor when the display names no primary one, and answers null when
    // there is no display or no monitor.
    GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!primary && display && gdk_display_get_n_monitors(display) > 0)
      primary = gdk_display_get_monitor(display, 0);
    done(Answer::ok(primary ? monitor_json(primary) : Json(nullptr)));
  };
  t["dialog_open"] = [](Windows&, AppWindow& w, const Call& call, Reply done) {
    file_dialog(w, call, done, false);
  };
  t["dialog_save"] = [](Windows&, AppWindow& w, const Call& call, Reply done) {
    file_dialog(w, call, done, true);
  };
  t["dialog_message"] = [](Windows&, AppWindow& w, const Call& call, Reply done) {
    message_box(w, call, done, false);
  };
  t["dialog_confirm"] = [](Windows&, AppWindow& w, const Call& call, Reply done) {
    message_box(w, call, done, true);
  };
  t["open_url"] = [](Windows&, AppWindow& w, const Call& call, Reply done) {
    std::string address = Args(call).string("url");
    // A rejected address fails before anything is launched, and the message includes the address.
    if (!openable_url(address)) return done(Answer::fail("Not a web address: " + address));
    GErrorHolder error;
    // A launch failure answers with the address and GLib's error message.
    if (!open_uri(w.window, address.c_str(), error.out())) {
      return done(Answer::fail("Could not open " + address + ": " + error.message()));
    }
    done(Answer::ok());
  };
  return t;
}

}  // namespace

Json monitors_json() {
  Json list = Json::array();
  GdkDisplay* display = gdk_display_get_default();
  // With no default display the answer is an empty array rather than a failure.
  if (!display) return list;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return list;
}

void add_window_operations(Registry& registry) {
  // Each operation is copied into its handler, so the table can go when this loop ends.
  for (auto& [name, op] : make_table()) {
    registry.async(name, Access::ProgramWindows,
                   [op](HostContext& ctx, const Call& call, Reply reply) {
                     // The program's context always holds its shell's windows.
                     auto* windows = dynamic_cast<Windows*>(ctx.windows);
                     // If ctx.windows is not a Windows, the dynamic_cast yields null and the call
                     // fails the same way as an unknown label.
                     AppWindow* window = windows ? windows->find(call.window_label) : nullptr;
                     if (window == nullptr) return reply(Answer::fail("not a Paperwick window"));
                     op(*windows, *window, call, std::move(reply));
                   });
  }
}

}  // namespace paperwick::shell
