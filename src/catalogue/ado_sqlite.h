#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ark {

// A value bound to a prepared statement's parameter: a whole number, or text.
struct BoundValue {
    std::optional<std::int64_t> number;
    std::string text;
};

// A result table: row 0 the column names, rows 1..n the data rows in the engine's order, columns
// from 0. Every cell is text; NULL reads as empty text.
using ResultTable = std::vector<std::vector<std::string>>;

// Statement kinds of Exec.
enum SqlAction : int {
    kActionSelect = 0,
    kActionUpdate = 1,
    kActionDelete = 2,
    kActionInsert = 3,
    kActionRaw = 4
};

// The only way into a catalogue: one connection to one SQLite file, a statement builder over
// Table/Where/Sort/Action and field-value pairs, and the whole result of a select behind a cursor.
// Engine failures never escape as exceptions: each call that can fail answers a Status (the
// engine's message as the text, its kind from the engine's result code, that code as the number),
// and nothing is reported from here, so a caller on any thread says what a failure means through
// its own log and error sink.
class ADOSQLite {
  public:
    ADOSQLite();
    ~ADOSQLite();
    ADOSQLite(const ADOSQLite&) = delete;
    ADOSQLite& operator=(const ADOSQLite&) = delete;

    // Clears the statement builder (table, where, sort, pairs) and the cursor.
    bool Reset();
    // Opens `dbPath` ("DB not found" when it is missing and `create` is off) and reads its table list.
    Status Connect(const std::string& dbPath, bool create = false);
    bool CloseConnection();
    bool Connected() const { return db_ != nullptr; }

    const std::string& Table() const { return table_; }
    void SetTable(const std::string& t) { table_ = t; }
    const std::string& Where() const { return where_; }
    void SetWhere(const std::string& w) { where_ = w; }
    const std::string& Sort() const { return sort_; }
    void SetSort(const std::string& s) { sort_ = s; }
    int Action() const { return action_; }
    void SetAction(int a) { action_ = a; }

    Status Begin();
    Status Commit();
    Status Rollback();
    Status Compress();
    // Runs `sql`, or the statement the builder makes from Table/Where/Sort/Action and the pairs
    // when Action names one and Table is one of the catalogue's; a select's rows become Result.
    // "No database connection", "No SQL statement", or the engine's message on failure.
    Status Exec(const std::string& sql = "");
    // Inserts one row into `table`: the comma-separated `columns` take `values`, in order, through
    // a statement prepared once per connection and kept. For the rows a run writes by the thousand,
    // where parsing each statement's text would cost more than writing the row. LastStatement is
    // the statement Exec would have built for the same pairs (numbers bare, texts quoted), made
    // only when asked for. Fails as Exec does. Safe on a helper thread that has the connection to
    // itself for the while: it touches nothing but the connection.
    Status InsertPrepared(const std::string& table, const std::string& columns,
                          std::vector<BoundValue> values);
    // The statement text the last Exec ran (or would have run), for inspection.
    const std::string& LastStatement() const;

    std::int32_t LastRowID() const;
    std::int32_t Idx() const { return idx_; }
    std::int32_t RecordCount() const { return recordCount_; }
    std::int32_t FieldCount() const { return fieldCount_; }
    bool BOF() const { return idx_ == 1; }
    // The classic EOF (a C macro name): when Idx > RecordCount, sets Idx to RecordCount and answers true.
    bool Eof();
    void MoveFirst() { idx_ = 1; }
    void MoveLast() { idx_ = recordCount_; }
    void MoveNext();
    void MovePrevious();
    void MoveAbs(std::int32_t pos);

    // Adds a pair (the value as it goes into the statement: text literals already quoted).
    bool Field(const std::string& name, const std::string& value);
    // Reads a cell of the current row by 1-based column number, or by exact (case-sensitive)
    // column name. nullopt (the classic "false") for an unknown column; reading while Idx is not a
    // data row is the caller's error and also answers nullopt.
    std::optional<std::string> Field(int column) const;
    std::optional<std::string> Field(const std::string& name) const;
    std::optional<std::string> Field(const char* name) const { return Field(std::string(name)); }

    const ResultTable& Result() const { return result_; }
    const ResultTable& TableList() const { return tableList_; }
    // The open connection, for the catalogue layer's own tables that need statements prepared once
    // and run many times (see stamps.h); null when not connected. Never handed above this layer.
    sqlite3* Handle() const { return db_; }

  private:
    Status RunTable(const std::string& sql, ResultTable& out);
    bool IsKnownTable() const;
    std::string BuildStatement(const std::string& sql) const;

    sqlite3* db_ = nullptr;
    std::string table_, where_, sort_;
    int action_ = 0;
    std::vector<std::string> fields_, values_;
    ResultTable tableList_;
    ResultTable result_;
    std::int32_t recordCount_ = 0;
    std::int32_t fieldCount_ = 0;
    std::int32_t idx_ = 1;
    mutable std::string lastStatement_;
    // The last InsertPrepared, whose text LastStatement makes when first asked.
    struct ShownInsert {
        bool pending = false;
        std::string table, columns;
        std::vector<BoundValue> values;
    };
    mutable ShownInsert shown_;
    // InsertPrepared's statements by their text, finalized with the connection.
    std::map<std::string, sqlite3_stmt*, std::less<>> prepared_;
};

}  // namespace ark
