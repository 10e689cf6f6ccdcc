// The live record feed: requests waiting on one account's records of one app
// are woken when a push for them commits, in this process and, on
// PostgreSQL, across copies through LISTEN/NOTIFY. And the record cursor,
// "SEQ.GENERATION", which lets a pull tell that the database was restored
// from an older copy even after new pushes took the sequence past it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "repository.h"

namespace pws {

class Feed {
 public:
  using Wake = std::function<void()>;
  Feed();
  virtual ~Feed() = default;
  Feed(const Feed&) = delete;

  // Random at every start of the process; marks the cursors it hands out.
  const std::string& generation() const { return generation_; }

  // Inside the writing transaction: on PostgreSQL the commit tells the
  // other copies. Nothing to do in a single process.
  virtual void announce(Queries&, const std::string& /*account*/, const std::string& /*app*/) {}
  // After the commit: wakes this process's waiters of the account and app.
  void committed(const std::string& account, const std::string& app);

  // wake runs on the committing thread (or the listener's); it must be
  // short and may run once more just after unsubscribe returned.
  std::uint64_t subscribe(const std::string& account, const std::string& app, Wake wake);
  void unsubscribe(std::uint64_t id);
  std::size_t waiting() const;

  // Wakes every waiter; later subscriptions are woken at once. For shutdown.
  void close();
  bool closed() const;

 protected:
  void wake_key(const std::string& key);
  void wake_all();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::uint64_t, Wake>> by_key_;
  std::unordered_map<std::uint64_t, std::string> key_of_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::string generation_;
};

// The feed for this database: in process for SQLite, with a LISTEN
// connection of its own for PostgreSQL.
std::unique_ptr<Feed> make_feed(const std::string& db_url);

// Blocks the calling thread until the feed wakes it or the time runs out
// (the thread-per-connection core). True when woken.
class FeedWaiter {
 public:
  FeedWaiter(Feed& feed, const std::string& account, const std::string& app);
  ~FeedWaiter();
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  Feed& feed_;
  std::shared_ptr<State> state_;
  std::uint64_t id_;
};

struct Cursor {
  std::int64_t seq = 0;
  std::string generation;  // empty for a plain numeric cursor
};

// "SEQ" or "SEQ.GENERATION"; nullopt when the text is no cursor.
std::optional<Cursor> parse_cursor(const std::string& text);
std::string format_cursor(std::int64_t seq, const std::string& generation);

// Inside a pull's transaction. Returns nullopt when the cursor is ahead of
// what the database holds for the account (restored from an older copy),
// else the generation to mark the next cursor with.
std::optional<std::string> check_cursor(Queries& q, const std::string& account,
                                        const Cursor& cursor, const std::string& own_generation);
}  // namespace pws
