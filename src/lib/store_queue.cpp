/*
 * One worker thread runs store calls and plain jobs in the order they were posted. post adds an
 * entry under mutex_ and wakes the thread. run loops on take_next, which blocks until there is an
 * entry, and runs either a single job or a batch of calls through run_calls. A leading save_note
 * is batched with the save_note calls of the same source queued right after it, and dispatched as
 * one save_notes call whose answer goes to every caller.
 */
#include "store_queue.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "store.h"

namespace paperwick {
namespace {

constexpr std::string_view kSaveNote = "save_note";
constexpr std::string_view kSaveNotes = "save_notes";

// The source of a save that may be written together with others: its
// arguments read as save_note reads them and its note has an id. Anything
// else runs alone, so it meets exactly the refusal it would meet alone.
std::optional<std::string> joinable_source(const Call& call) {
  // For example, {"note":{"id":"a"},"source":"w1"} gives "w1". A missing or null source gives the
  // empty string. A source of any other type gives nothing, so that call is never joined.
  if (call.command != kSaveNote || !call.args || !call.args->is_object()) return std::nullopt;
  const Json& args = *call.args;
  auto note = args.find("note");
  if (note == args.end() || note_id(*note) == nullptr) return std::nullopt;
  auto source = args.find("source");
  if (source == args.end() || source->is_null()) return std::string();
  if (!source->is_string()) return std::nullopt;
  return source->get<std::string>();
}

}  // namespace

StoreQueue::StoreQueue(Dispatch dispatch)
    : dispatch_(std::move(dispatch)), thread_([this] { run(); }) {}

StoreQueue::~StoreQueue() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock so the worker's wait predicate cannot miss it between
    // checking and sleeping.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StoreQueue::post(Call call, Reply reply) {
  {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(Pending{std::move(call), std::move(reply)});
  }
  wake_.notify_one();
}

void StoreQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(std::move(job));
  }
  wake_.notify_one();
}

std::vector<StoreQueue::Entry> StoreQueue::take_next() {
  std::vector<Entry> taken;
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
  // The wait returns with entries_ empty only once stopping_ is set, and run takes the empty batch
  // as its end. So already queued work still runs first.
  if (entries_.empty()) return taken;
  taken.push_back(std::move(entries_.front()));
  entries_.pop_front();
  const auto* first = std::get_if<Pending>(&taken.front());
  if (first == nullptr) return taken;
  std::optional<std::string> source = joinable_source(first->call);
  if (!source) return taken;
  while (!entries_.empty() && taken.size() < kMaxJoined) {
    const auto* next = std::get_if<Pending>(&entries_.front());
    // Joining stops at the first job, the first other command or the first different source, so
    // order around those stays as posted.
    if (next == nullptr || joinable_source(next->call) != source) break;
    taken.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  return taken;
}

void StoreQueue::run() {
  for (;;) {
    std::vector<Entry> taken = take_next();
    if (taken.empty()) return;
    if (auto* job = std::get_if<std::function<void()>>(&taken.front())) {
      try {
        (*job)();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "paperwick: a store job failed: %s\n", e.what());
      }
      continue;
    }
    run_calls(taken);
  }
}

void StoreQueue::run_calls(std::vector<Entry>& taken) {
  // Each caller is answered once: by the command, or by the failure below.
  auto replies = std::make_shared<std::vector<Reply>>();
  // Replies are moved out so that answer_all owns them. Each reply is cleared before it is called,
  // so if a command answers and then throws, the catch below reaches nobody twice.
  for (Entry& entry : taken) replies->push_back(std::move(std::get<Pending>(entry).reply));
  auto answer_all = [replies](const Answer& answer) {
    for (Reply& reply : *replies) {
      if (!reply) continue;
      Reply once = std::move(reply);
      reply = nullptr;
      once(answer);
    }
  };

  Call joined;
  const Call* call = &std::get<Pending>(taken.front()).call;
  // The command name is copied because call may be replaced by joined, and the failure text should
  // name the command that was posted.
  const std::string command = call->command;
  if (taken.size() > 1) {
    const Call& first = *call;
    Json notes = Json::array();
    for (Entry& entry : taken) {
      Call& c = std::get<Pending>(entry).call;
      // joinable_source already checked that each args is an object holding a note. The notes are
      // moved out in order and the calls are not read again.
      notes.push_back(std::move((*c.args)["note"]));
    }
    joined.command = std::string(kSaveNotes);
    joined.window_label = first.window_label;
    joined.headers = first.headers;
    Json args = Json::object({{"notes", std::move(notes)}});
    // Every joined call has the same source, so the first call's source, or its absence, stands
    // for all of them.
    if (auto source = first.args->find("source"); source != first.args->end())
      args["source"] = *source;
    joined.args = std::move(args);
    call = &joined;
  }
  try {
    dispatch_(*call, answer_all);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paperwick: %s failed on the store worker: %s\n", command.c_str(),
                 e.what());
    answer_all(Answer::fail("command " + command + " failed unexpectedly"));
  }
}

bool runs_on_store_queue(const Registry& registry, std::string_view command) {
  const Command* found = registry.find(command);
  return found != nullptr && found->store_worker;
}

}  // namespace paperwick
