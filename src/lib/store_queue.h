// The commands that read or rewrite the note and layout files run here, one
// after another in the order they came, on a thread of their own: on a large
// store a save takes most of a second, and on the main thread it would hold
// up every window's input (keys reach the pages through it) for that long.
//
// Saves that pile up meanwhile are written together. When the thread comes to
// a `save_note` and more `save_note` calls with the same source wait right
// behind it, they are run as one `save_notes` of all their notes in order:
// one read, one rewrite, one notice, and the file ends exactly as the saves
// one by one would have left it (a later save of the same note replaces the
// earlier in place, so only the newest is written). Every caller still gets
// its own answer, in the order the calls came, and a failure reaches each of
// them. Saves from different sources are never joined, so every page still
// learns of the changes it did not make itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>

#include "dispatcher.h"

namespace paperwick {

class StoreQueue {
 public:
  // Runs one call to its end (through the program's registry) and answers it.
  using Dispatch = std::function<void(const Call&, Reply)>;

  // At most this many saves are written together.
  static constexpr std::size_t kMaxJoined = 256;

  explicit StoreQueue(Dispatch dispatch);
  // Finishes the calls and jobs already given, then ends the thread.
  ~StoreQueue();
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;

  // Runs `call` after everything given before it; `reply` is called on the
  // queue's thread, exactly once.
  void post(Call call, Reply reply);
  // Runs `job` after everything given before it.
  void post(std::function<void()> job);

 private:
  struct Pending {
    Call call;
    Reply reply;
  };
  using Entry = std::variant<Pending, std::function<void()>>;

  void run();
  // Takes the entry at the front, and the saves that can be written with it.
  std::vector<Entry> take_next();
  void run_calls(std::vector<Entry>& taken);

  Dispatch dispatch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

// Whether the command runs on the store queue: it reads or rewrites the note
// or layout file, so it must keep its place behind the saves and deletes
// given before it.
bool runs_on_store_queue(const Registry& registry, std::string_view command);

}  // namespace paperwick
