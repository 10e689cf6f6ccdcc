// The commands that read or rewrite the whole note file run here, one after
// another in the order they came, on a thread of their own: on a large store
// a save takes most of a second, and on the main thread it would hold up every
// window's input (keys reach the pages through it) for that long.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace paperwick::shell {

class StoreWorker {
 public:
  StoreWorker();
  // Finishes the jobs already given, then ends the thread.
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  // Runs `job` on the worker after every job given before it.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace paperwick::shell
