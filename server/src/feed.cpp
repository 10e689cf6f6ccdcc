/*
 * Keeps a registry of wake callbacks keyed by account and app, so that a waiting pull can be woken
 * when a push for that pair commits. Subscriptions live in two maps under one mutex: key to
 * id-and-callback, and id back to key, so unsubscribing by id needs no search. Wakes are copied
 * out under the lock and run after it is released, so a callback may call back into the feed
 * without deadlocking on the non-recursive mutex. For PostgreSQL URLs a derived feed runs a
 * listener thread that turns NOTIFY payloads into the same per-key wakes. FeedWaiter turns a wake
 * into a condition-variable signal, and the cursor helpers parse, format and check
 * "SEQ.GENERATION" against the account's feed state.
 */
#include "feed.h"

#include <atomic>
#include <cstdio>
#include <pqxx/pqxx>
#include <thread>
#include <vector>

#include "util.h"

namespace pws {

namespace {

// NOTIFY and LISTEN must name the same channel, or no copy hears another's commits.
constexpr const char* kChannel = "paperwick_records";

// announce, committed and subscribe all build the key here, so a NOTIFY payload matches a by_key_
// entry exactly, e.g. account "a" and app "notes" give "a|notes".
std::string key_of(const std::string& account, const std::string& app) {
  return account + "|" + app;
}

// A LISTEN connection of its own; every copy's commits wake this copy's
// waiters. When the connection drops, every waiter is woken (it looks
// again) and the listener reconnects.
class PgFeed : public Feed {
 public:
  // The thread starts last in member order, after url_ and stop_ are initialised, so listen()
  // never reads an unset member.
  explicit PgFeed(std::string url) : url_(std::move(url)) {
    thread_ = std::thread([this] { listen(); });
  }
  // The listener sees stop_ within about 0.2 s while connected or 0.1 s while backing off, plus
  // any connect in progress, and join waits for that.
  ~PgFeed() override {
    stop_ = true;
    thread_.join();
  }

  // The notify runs inside the writing transaction, so PostgreSQL delivers it only if that
  // transaction commits, and it reaches this process's own listener too.
  void announce(Queries& q, const std::string& account, const std::string& app) override {
    q.notify(kChannel, key_of(account, app));
  }

 private:
  // Registers for kChannel on the connection; each payload is a key handed to wake_key. The
  // backend id is ignored, so notifications from this same process also wake.
  struct Receiver : pqxx::notification_receiver {
    Receiver(pqxx::connection_base& c, PgFeed& feed)
        : pqxx::notification_receiver(c, kChannel), feed(feed) {}
    void operator()(const std::string& payload, int) override { feed.wake_key(payload); }
    PgFeed& feed;
  };

  void listen() {
    // Set once a loss has been logged, so that one outage prints a single line rather than one per
    // retry.
    bool reported = false;
    while (!stop_) {
      try {
        pqxx::connection conn(url_);
        Receiver receiver(conn, *this);
        conn.get_notifs();
        if (reported) std::fprintf(stderr, "paperwick-server: live feed listener is back\n");
        reported = false;
        // Commits made while the listener was away are looked for again.
        wake_all();
        while (!stop_) conn.await_notification(0, 200000);
      } catch (const std::exception& e) {
        // A failed connect and a dropped connection both land here. Waiters are woken so that they
        // look again rather than sleep to their deadline, then the loop backs off about one second
        // in 100 ms steps that still honour stop_.
        if (!reported)
          std::fprintf(stderr, "paperwick-server: live feed listener lost PostgreSQL: %s\n",
                       e.what());
        reported = true;
        wake_all();
        for (int i = 0; i < 10 && !stop_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  std::string url_;
  // Atomic because the destructor writes it from another thread while listen() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// parse_cursor accepts an 11-character generation, which is the length of 8 bytes in unpadded
// base64url.
Feed::Feed() : generation_(base64url_encode(random_bytes(8))) {}

// Wakes only this process's waiters; the other copies learn of the commit through announce.
void Feed::committed(const std::string& account, const std::string& app) {
  wake_key(key_of(account, app));
}

std::uint64_t Feed::subscribe(const std::string& account, const std::string& app, Wake wake) {
  std::unique_lock lock(mutex_);
  // An id is handed out even when closed, so every caller gets a distinct id that it can
  // unsubscribe; for an unstored id that is a no-op.
  auto id = next_id_++;
  if (closed_) {
    lock.unlock();
    // Once closed, the wake is not stored but runs at once on the caller's thread, after the lock
    // is released.
    wake();
    return id;
  }
  auto key = key_of(account, app);
  by_key_[key].emplace(id, std::move(wake));
  key_of_.emplace(id, std::move(key));
  return id;
}

void Feed::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = key_of_.find(id);
  if (it == key_of_.end()) return;
  auto set = by_key_.find(it->second);
  if (set != by_key_.end()) {
    set->second.erase(id);
    // An emptied key is erased so that by_key_ holds only keys with live waiters.
    if (set->second.empty()) by_key_.erase(set);
  }
  key_of_.erase(it);
}

std::size_t Feed::waiting() const {
  std::lock_guard lock(mutex_);
  return key_of_.size();
}

void Feed::wake_key(const std::string& key) {
  std::vector<Wake> wakes;
  {
    std::lock_guard lock(mutex_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    wakes.reserve(it->second.size());
    // Copies, not references, so a callback removed by an unsubscribe running concurrently can
    // still run once after the lock is released.
    for (auto& [id, w] : it->second) wakes.push_back(w);
  }
  for (auto& w : wakes) w();
}

void Feed::wake_all() {
  std::vector<Wake> wakes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, set] : by_key_)
      for (auto& [id, w] : set) wakes.push_back(w);
  }
  for (auto& w : wakes) w();
}

void Feed::close() {
  {
    std::lock_guard lock(mutex_);
    // closed_ is set before wake_all, so a racing subscribe is either stored in time for wake_all
    // or sees closed_ and wakes itself.
    closed_ = true;
  }
  wake_all();
}

bool Feed::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::unique_ptr<Feed> make_feed(const std::string& db_url) {
  // rfind with position 0 is a prefix test; any other URL gets the in-process feed with no
  // cross-copy wakes.
  if (db_url.rfind("postgresql://", 0) == 0 || db_url.rfind("postgres://", 0) == 0)
    return std::make_unique<PgFeed>(db_url);
  return std::make_unique<Feed>();
}

FeedWaiter::FeedWaiter(Feed& feed, const std::string& account, const std::string& app)
    : feed_(feed), state_(std::make_shared<State>()) {
  // The callback holds its own shared_ptr to the state, so a wake that arrives after the
  // destructor has unsubscribed still touches live memory.
  id_ = feed_.subscribe(account, app, [state = state_] {
    std::lock_guard lock(state->mutex);
    state->woken = true;
    state->cv.notify_all();
  });
}

FeedWaiter::~FeedWaiter() { feed_.unsubscribe(id_); }

bool FeedWaiter::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  // A wake that came before this wait leaves woken true, so it is not lost. Resetting the flag
  // afterwards means the next wait needs a new wake.
  bool woken = state_->cv.wait_until(lock, deadline, [&] { return state_->woken; });
  state_->woken = false;
  return woken;
}

std::optional<Cursor> parse_cursor(const std::string& text) {
  auto dot = text.find('.');
  std::string seq = text.substr(0, dot);
  // At most 18 digits keeps stoll within the int64 range, and the digit check rules out signs, so
  // seq is never negative. For example "42.abcdefghijk" gives seq 42 and that generation, while
  // "42." fails the length check.
  if (seq.empty() || seq.size() > 18) return std::nullopt;
  for (char c : seq)
    if (c < '0' || c > '9') return std::nullopt;
  Cursor out;
  out.seq = std::stoll(seq);
  if (dot != std::string::npos) {
    out.generation = text.substr(dot + 1);
    if (out.generation.size() != 11 || !is_base64url(out.generation)) return std::nullopt;
  }
  return out;
}

std::string format_cursor(std::int64_t seq, const std::string& generation) {
  auto text = std::to_string(seq);
  if (!generation.empty()) text += "." + generation;
  return text;
}

std::optional<std::string> check_cursor(Queries& q, const std::string& account,
                                        const Cursor& cursor, const std::string& own_generation) {
  auto acc = q.feed_state(account);
  if (!acc) return own_generation;
  // Example: the account is at seq 100 and its generation G began at 80. Cursor 120 is rejected
  // here. Cursor "90.H" is rejected below, since H differs from G and 90 > 80. "70.H" passes, and
  // G is returned.
  if (cursor.seq > acc->seq) return std::nullopt;
  // A cursor of another generation is good up to where the account's
  // current generation began; past that it counts changes this database
  // never saw.
  if (acc->generation && !cursor.generation.empty() && cursor.generation != *acc->generation &&
      cursor.seq > acc->generation_seq)
    return std::nullopt;
  return acc->generation ? *acc->generation : own_generation;
}

}  // namespace pws
