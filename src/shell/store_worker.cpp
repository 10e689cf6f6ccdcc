#include "store_worker.h"

#include <array>
#include <utility>

namespace paperwick::shell {

bool runs_on_store_worker(std::string_view command) {
  static constexpr std::array<std::string_view, 6> kCommands = {
      "list_notes", "list_cards", "get_note", "save_note", "save_notes", "delete_note"};
  for (std::string_view c : kCommands) {
    if (c == command) return true;
  }
  return false;
}

StoreWorker::StoreWorker() : thread_([this] { run(); }) {}

StoreWorker::~StoreWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StoreWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void StoreWorker::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace paperwick::shell
