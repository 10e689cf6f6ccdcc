// The storage interface: transactions of SQL statements with bound
// parameters, over SQLite or PostgreSQL. Statements use $1, $2, ... for
// parameters in both back ends; no value is ever spliced into SQL text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace pws {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using SqlParams = std::vector<SqlValue>;

struct Row {
  std::vector<std::optional<std::string>> cols;
  const std::string& text(std::size_t i) const;
  std::int64_t integer(std::size_t i) const;
  bool is_null(std::size_t i) const { return !cols.at(i).has_value(); }
};
using Rows = std::vector<Row>;

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Tx {
 public:
  virtual ~Tx() = default;
  virtual Rows query(const std::string& sql, const SqlParams& params = {}) = 0;
  // Runs a statement and returns the number of rows it changed.
  virtual std::int64_t exec(const std::string& sql, const SqlParams& params = {}) = 0;
  // Serialises writers of one account (a row lock where the back end has
  // them; SQLite already has a single writer).
  virtual void lock_account(const std::string& account_id) = 0;
};

class Db {
 public:
  virtual ~Db() = default;
  // Runs fn in one transaction: committed when fn returns, rolled back when
  // it throws (the exception is passed on).
  virtual void transaction(const std::function<void(Tx&)>& fn) = 0;
  virtual std::string kind() const = 0;
};

// Opens "sqlite:PATH" or "postgresql://..." / "postgres://..." and brings the
// schema up to date. Throws DbError with a readable text on failure.
std::unique_ptr<Db> open_db(const std::string& url);

std::unique_ptr<Db> open_sqlite(const std::string& path);
std::unique_ptr<Db> open_postgres(const std::string& url, int connections);

// Runs the schema migrations that have not run yet.
void migrate(Db& db);
int schema_version(Db& db);

}  // namespace pws
