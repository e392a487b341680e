/*
 * Compiles SQL text, binds its values in order and runs it to the end, turning each SQLite failure
 * into an Error with the connection's message.
 */
#include "core/catalogue/sqlite_statement.h"

namespace quorvel::sql {

Error storeError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

Result<Statement> prepare(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> args) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    // Read the message first, before another call on the connection can replace it.
    Error e = storeError(db);
    sqlite3_finalize(raw);
    return fail(std::move(e));
  }
  // Owned from here on, so a failed bind below still finalises it.
  Statement stmt(db, raw);
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const auto& arg : args) {
    int rc;
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may end before step()
    // runs.
    if (const auto* s = std::get_if<std::string_view>(&arg))
      rc = sqlite3_bind_text(raw, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else
      rc = sqlite3_bind_int64(raw, index, std::get<std::int64_t>(arg));
    if (rc != SQLITE_OK) return fail(storeError(db));
    ++index;
  }
  return stmt;
}

Status exec(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> args) {
  auto stmt = prepare(db, sql, args);
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return ok();
  }
}

}  // namespace quorvel::sql
