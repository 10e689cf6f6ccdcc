// The updater as the board reaches it: checking for a newer version,
// downloading and installing it, and restarting into it. The network and
// file work runs on a worker thread; answers and progress come back to the
// main thread. Only the board may call these.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "shell_ops.h"
#include "shutdown.h"
#include "updater.h"
#include "windows.h"

namespace paperwick::shell {

class UpdateService {
 public:
  UpdateService(GtkApplication* app, Windows& windows, Shutdown& shutdown);
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;
  ~UpdateService();

  // updater_check, updater_download_and_install, updater_close and
  // process_restart, for the board alone.
  void add_operations(Registry& registry);
  static const std::vector<std::string>& operation_names();

  // The program runs as the primary instance: the version an update
  // replaced can go now.
  void after_start();

 private:
  void restart(const Reply& done);

  GtkApplication* app_;
  Windows& windows_;
  Shutdown& shutdown_;
  std::string running_program_;
  // Shared with the worker threads, which may outlive a call.
  std::shared_ptr<update::Updater> updater_;
};

}  // namespace paperwick::shell
