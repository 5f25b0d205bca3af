#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ark {

// A connection for prepared statements with bound values: the listings, the store check and the
// restore job read the catalogue through it, so no path ever becomes part of a statement's text.
class CatalogueConnection {
  public:
    enum class Mode { kReadOnly, kReadWrite };

    CatalogueConnection();
    // Wraps a connection opened elsewhere (an ADOSQLite's), so that code holding only the handle
    // can use bound statements; its owner still closes it.
    explicit CatalogueConnection(sqlite3* borrowed);
    ~CatalogueConnection();
    CatalogueConnection(const CatalogueConnection&) = delete;
    CatalogueConnection& operator=(const CatalogueConnection&) = delete;

    // Opens an existing catalogue; never creates one (a missing file is an error).
    Status Open(const std::string& path, Mode mode);
    bool IsOpen() const { return db_ != nullptr; }
    // Runs statements that return no rows (CREATE INDEX, BEGIN, ...).
    Status Exec(const std::string& sql);
    // How long a statement waits for another connection's lock before it fails as busy.
    void SetBusyTimeout(int ms);
    // The engine's text for the last failure on this connection.
    std::string LastError() const;
    // The engine's result code for the last failure on this connection, for a caller that tells
    // damage from a lock or a read-only file.
    int LastErrorCode() const;
    // The rowid of the last row this connection inserted.
    std::int64_t LastInsertId() const;
    // The rows the last finished INSERT, UPDATE or DELETE on this connection changed.
    std::int64_t Changes() const;
    sqlite3* Handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
    bool owned_ = true;
};

// One prepared statement: bind by 1-based position, step through the rows, read columns by
// 0-based position. Reusable after Reset.
class Statement {
  public:
    Statement(CatalogueConnection& connection, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // False (with status() telling why) when the statement could not be prepared or a step failed.
    bool ok() const { return status_.ok(); }
    const Status& status() const { return status_; }

    Statement& Bind(int position, const std::string& text);
    Statement& Bind(int position, std::int64_t number);
    Statement& BindNull(int position);
    Statement& BindBlob(int position, std::string_view bytes);
    // True while a row is ready; false at the end and on failure (then ok() is false).
    bool Step();
    // Ready for new bindings and a new walk.
    void Reset();

    std::string Text(int column) const;
    // The same text without a copy, valid until the next Step or Reset.
    std::string_view TextView(int column) const;
    // A column's bytes as they are stored (a blob, or text without any conversion).
    std::string Blob(int column) const;
    std::int64_t Int(int column) const;
    bool IsNull(int column) const;

  private:
    CatalogueConnection& connection_;
    sqlite3_stmt* stmt_ = nullptr;
    Status status_;
};

}  // namespace ark
