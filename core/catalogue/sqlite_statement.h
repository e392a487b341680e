#pragma once
// A prepared SQLite statement and the few ways the program runs one: values
// are always bound, never spliced into the text.
#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quorvel::sql {

using SqlValue = std::variant<std::string_view, std::int64_t>;

// The connection's last failure.
Error storeError(sqlite3* db);

// Finalised with the object.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
  }

  // true while a row is ready, false once the statement is done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(storeError(db_));
  }

  std::string text(int col) const {
    auto p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Result<Statement> prepare(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> args = {});
// Runs the statement to its end.
Status exec(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> args = {});

// Every row of a query, each read by `read`.
template <class Read, class T = std::invoke_result_t<Read, const Statement&>>
Result<std::vector<T>> queryAll(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> args, Read read) {
  auto stmt = prepare(db, sql, args);
  if (!stmt) return fail(stmt.error());
  std::vector<T> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return rows;
    rows.push_back(read(*stmt));
  }
}

// The first row of a query read by `read`, or none.
template <class Read, class T = std::invoke_result_t<Read, const Statement&>>
Result<std::optional<T>> queryOne(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> args, Read read) {
  auto stmt = prepare(db, sql, args);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<T>();
  return std::optional<T>(read(*stmt));
}

}  // namespace quorvel::sql
