// The app's own URI scheme: it serves the page compiled into the program and
// carries the command bridge (POST /ipc/<name>). It answers only requests for
// the program's own host, commands only from the program's own pages, and
// every answer carries the pages' Content-Security-Policy.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "dispatcher.h"
#include "path_grants.h"
#include "shell_ops.h"
#include "store_queue.h"
#include "windows.h"

namespace paperwick::shell {

class Bridge {
 public:
  // Runs one call through the command registry; answers through the reply.
  using Dispatch = std::function<void(const Call&, Reply)>;
  // Whether the command goes to the store worker.
  using OnStoreWorker = std::function<bool(std::string_view command)>;

  // A file chosen in a dialog is granted to the pages through `grants`.
  Bridge(Windows& windows, Dispatch dispatch, OnStoreWorker on_store_worker, PathGrants& grants);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the scheme on `context` as secure, so the page gets the
  // facilities of a secure origin (crypto.subtle, storage).
  void install(WebKitWebContext* context);

  struct Prepared;

  // Runs `job` on the store worker, after every command given to it before.
  void post_store_job(std::function<void()> job) { store_queue_.post(std::move(job)); }

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_asset(WebKitURISchemeRequest* request, const std::string& path);
  void handle_call(WebKitURISchemeRequest* request, const std::string& name);

  Windows& windows_;
  Dispatch dispatch_;
  OnStoreWorker on_store_worker_;
  PathGrants& grants_;
  // Last, so that it finishes its jobs while the rest is still there.
  StoreQueue store_queue_;
};

}  // namespace paperwick::shell
