// The app's own URI scheme: it serves the page compiled into the program and
// carries the command bridge (POST /ipc/<name>).
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "dispatcher.h"
#include "windows.h"

namespace paperwick::shell {

class Bridge {
 public:
  // Runs one of the program's commands (not the window-shell operations).
  using Commands = std::function<Answer(const Call&)>;

  Bridge(Windows& windows, Commands commands);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the scheme on `context` as secure, so the page gets the
  // facilities of a secure origin (crypto.subtle, storage).
  void install(WebKitWebContext* context);

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_asset(WebKitURISchemeRequest* request, const std::string& path);
  void handle_call(WebKitURISchemeRequest* request, const std::string& name);

  Windows& windows_;
  Commands commands_;
};

}  // namespace paperwick::shell
