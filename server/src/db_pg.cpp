// PostgreSQL back end through libpqxx: a small pool of connections, one
// transaction per request, row locks to serialise the writers of an account.
#include <condition_variable>
#include <mutex>
#include <pqxx/pqxx>

#include "db.h"

namespace pws {
// A parameter in text form with a null flag; integers reach the server as decimal text.
struct PgParam {
  bool null = false;
  std::string text;
};
}  // namespace pws

namespace pqxx {
// Teaches libpqxx to pass PgParam as a nullable string: is_null decides whether a parameter is
// sent as SQL NULL, otherwise to_string gives its text.
template <>
struct string_traits<pws::PgParam> {
  static constexpr const char* name() noexcept { return "PgParam"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const pws::PgParam& p) { return p.null; }
  static pws::PgParam null() { return {true, {}}; }
  static void from_string(const char s[], pws::PgParam& p) { p = {false, s}; }
  static std::string to_string(const pws::PgParam& p) { return p.text; }
};
}  // namespace pqxx

namespace pws {

namespace {

// Null becomes the null flag, an integer its decimal text (42 gives "42"), and a string is copied
// as it is.
std::vector<PgParam> convert(const SqlParams& params) {
  std::vector<PgParam> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    if (std::holds_alternative<std::nullptr_t>(p))
      out.push_back({true, {}});
    else if (auto* n = std::get_if<std::int64_t>(&p))
      out.push_back({false, std::to_string(*n)});
    else
      out.push_back({false, std::get<std::string>(p)});
  }
  return out;
}

class PgTx : public Tx {
 public:
  explicit PgTx(pqxx::work& w) : w_(w) {}
  Rows query(const std::string& sql, const SqlParams& params) override {
    return to_rows(run(sql, params));
  }
  std::int64_t exec(const std::string& sql, const SqlParams& params) override {
    return static_cast<std::int64_t>(run(sql, params).affected_rows());
  }
  // FOR UPDATE holds the account row until the transaction ends, blocking other transactions that
  // lock the same account; if no such row exists, nothing is locked.
  void lock_account(const std::string& account_id) override {
    run("SELECT id FROM accounts WHERE id = $1 FOR UPDATE", {account_id});
  }

 private:
  pqxx::result run(const std::string& sql, const SqlParams& params) {
    auto converted = convert(params);
    // converted is a local, so it lives until exec_params has run.
    return w_.exec_params(sql, pqxx::prepare::make_dynamic_params(converted));
  }
  // Every value arrives as text; null fields stay nullopt, so Row::is_null works the same as with
  // SQLite.
  static Rows to_rows(const pqxx::result& r) {
    Rows rows;
    rows.reserve(r.size());
    for (const auto& tuple : r) {
      Row row;
      for (const auto& field : tuple) {
        if (field.is_null())
          row.cols.emplace_back(std::nullopt);
        else
          row.cols.emplace_back(std::string(field.c_str(), field.size()));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  pqxx::work& w_;
};

class PgDb : public Db {
 public:
  // All connections are opened up front; a failure throws DbError from the constructor.
  PgDb(const std::string& url, int size) : url_(url) {
    for (int i = 0; i < size; ++i) free_.push_back(connect());
  }

  void transaction(const std::function<void(Tx&)>& fn) override {
    std::unique_ptr<pqxx::connection> conn;
    {
      std::unique_lock lock(mutex_);
      // Blocks with no time limit until another transaction returns a connection.
      cv_.wait(lock, [&] { return !free_.empty(); });
      conn = std::move(free_.back());
      free_.pop_back();
    }
    // Returns the slot on every way out, including exceptions, and wakes one waiter; after a lost
    // connection the slot goes back empty.
    struct Return {
      PgDb& db;
      std::unique_ptr<pqxx::connection>& conn;
      ~Return() {
        std::lock_guard lock(db.mutex_);
        db.free_.push_back(std::move(conn));
        db.cv_.notify_one();
      }
    } give_back{*this, conn};
    try {
      // An empty slot left by a lost connection is reconnected here on its next use.
      if (!conn || !conn->is_open()) conn = connect();
      pqxx::work w(*conn);
      PgTx tx(w);
      fn(tx);
      // If fn throws, w is destroyed without a commit and libpqxx aborts the transaction;
      // exceptions other than the two below pass on unchanged.
      w.commit();
    } catch (const pqxx::broken_connection& e) {
      // Dropping the connection leaves an empty slot for the next transaction to reconnect.
      conn.reset();
      throw DbError(std::string("PostgreSQL connection lost: ") + e.what());
    } catch (const pqxx::sql_error& e) {
      throw DbError(std::string("PostgreSQL: ") + e.what());
    }
  }
  std::string kind() const override { return "postgresql"; }

 private:
  std::unique_ptr<pqxx::connection> connect() {
    try {
      return std::make_unique<pqxx::connection>(url_);
    } catch (const std::exception& e) {
      throw DbError(std::string("Cannot connect to PostgreSQL: ") + e.what());
    }
  }

  std::string url_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<pqxx::connection>> free_;
};

}  // namespace

std::unique_ptr<Db> open_postgres(const std::string& url, int connections) {
  return std::make_unique<PgDb>(url, connections);
}

}  // namespace pws
