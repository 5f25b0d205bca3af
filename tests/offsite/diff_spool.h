#pragma once

// A stand-in for the store's spool of the catalogue's changes, for the off-site tests: after each
// job the test calls Record, which gives the catalogue a new generation (a row of its own, so that
// the generation travels inside every copy and every change) and spools the difference between the
// catalogue and its state at the previous Record as one changeset of the engine's session extension.

#ifndef SQLITE_ENABLE_SESSION
#define SQLITE_ENABLE_SESSION 1
#endif
#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#endif
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/catalogue_file.h"
#include "offsite/catalogue_chain.h"

namespace ark::test {

class DiffSpool : public offsite::ChangeSource {
  public:
    DiffSpool(std::string dbPath, std::string folder) : db_(std::move(dbPath)), folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
    }

    // A job ended: the catalogue gets the next generation and its change since the last Record is
    // spooled. With `spool` false the change is not spooled (a job the spool missed), though the
    // generation still moves on. The first Record only notes the state.
    bool Record(bool spool = true) {
        const std::string before = generation_;
        generation_ = "g" + std::to_string(++count_);
        if (!Exec(db_,
                  "CREATE TABLE IF NOT EXISTS TestGeneration (id INTEGER PRIMARY KEY, gen TEXT);"
                  "INSERT OR REPLACE INTO TestGeneration VALUES (1, '" +
                      generation_ + "')"))
            return false;
        const std::string last = folder_ + "/last.db";
        if (spool && std::filesystem::exists(last) && std::filesystem::file_size(last) > 0) {
            std::string changes;
            if (!Diff(last, changes))
                return false;
            ++seq_;
            const std::string path = folder_ + "/" + std::to_string(seq_) + ".changes";
            std::ofstream(path, std::ios::binary) << changes;
            entries_.push_back({seq_, before, generation_, path, changes.size()});
        } else if (!spool) {
            ++seq_;  // the number a spooled job would have taken
        }
        std::ofstream(last, std::ios::binary | std::ios::trunc);  // the copy goes into an existing file
        const Status copied = CopyCatalogueFile(db_, last, 5000);
        if (!copied)
            ADD_FAILURE() << "the catalogue cannot be copied: " << copied.message();
        return copied.ok();
    }

    Status List(std::vector<offsite::SpooledChange>& changes) override {
        changes = entries_;
        return Status::Ok();
    }
    Status Read(const offsite::SpooledChange& change, std::string& changes) override {
        std::ifstream in(change.path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        changes = all.str();
        return in ? Status::Ok() : Status::Error("cannot read " + change.path);
    }
    Status DropThrough(std::uint64_t seq) override {
        dropped_ = seq;
        std::vector<offsite::SpooledChange> left;
        for (const auto& e : entries_)
            if (e.seq > seq)
                left.push_back(e);
        entries_ = left;
        return Status::Ok();
    }
    Status Generation(const std::string& dbFile, std::string& generation) override {
        generation.clear();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return Status::Error("cannot open " + dbFile);
        }
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT gen FROM TestGeneration WHERE id = 1", -1, &s, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            generation = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        sqlite3_close(db);
        return Status::Ok();
    }
    Status Apply(const std::string& dbFile, const std::string& changes) override {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return Status::Error("cannot open " + dbFile);
        }
        const int rc = sqlite3changeset_apply(
            db, static_cast<int>(changes.size()), const_cast<char*>(changes.data()), nullptr,
            [](void*, int, sqlite3_changeset_iter*) { return SQLITE_CHANGESET_ABORT; }, nullptr);
        const std::string error = sqlite3_errmsg(db);
        sqlite3_close(db);
        return rc == SQLITE_OK ? Status::Ok() : Status::Error("the changes do not apply: " + error);
    }

    std::uint64_t dropped() const { return dropped_; }
    const std::vector<offsite::SpooledChange>& entries() const { return entries_; }

  private:
    static bool Exec(const std::string& path, const std::string& sql) {
        sqlite3* db = nullptr;
        const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                        sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
                        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok)
            ADD_FAILURE() << "cannot run " << sql << " on " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return ok;
    }

    // What turns the catalogue as it was at `last` into the catalogue now, table by table.
    bool Diff(const std::string& last, std::string& changes) {
        sqlite3* db = nullptr;
        sqlite3_session* session = nullptr;
        bool ok = sqlite3_open(db_.c_str(), &db) == SQLITE_OK &&
                  sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
                  sqlite3_exec(db, ("ATTACH '" + last + "' AS was").c_str(), nullptr, nullptr, nullptr) ==
                      SQLITE_OK &&
                  sqlite3session_create(db, "main", &session) == SQLITE_OK;
        std::vector<std::string> tables;
        sqlite3_stmt* s = nullptr;
        if (ok && sqlite3_prepare_v2(
                      db,
                      "SELECT m.name FROM main.sqlite_schema m WHERE m.type = 'table' AND m.name IN "
                      "(SELECT w.name FROM was.sqlite_schema w WHERE w.type = 'table') AND EXISTS (SELECT 1 "
                      "FROM pragma_table_info(m.name, 'main') p WHERE p.pk > 0)",
                      -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW)
                tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        for (const std::string& t : tables) {
            if (!ok || t.rfind("sqlite_", 0) == 0)
                continue;
            char* error = nullptr;
            ok = sqlite3session_attach(session, t.c_str()) == SQLITE_OK &&
                 sqlite3session_diff(session, "was", t.c_str(), &error) == SQLITE_OK;
            if (!ok)
                ADD_FAILURE() << "the difference of table " << t
                              << " cannot be taken: " << (error ? error : sqlite3_errmsg(db));
            sqlite3_free(error);
        }
        int size = 0;
        void* blob = nullptr;
        if (ok && sqlite3session_changeset(session, &size, &blob) == SQLITE_OK)
            changes.assign(static_cast<const char*>(blob), static_cast<std::size_t>(size));
        else
            ok = false;
        sqlite3_free(blob);
        if (session)
            sqlite3session_delete(session);
        sqlite3_close(db);
        return ok;
    }

    std::string db_;
    std::string folder_;
    std::string generation_;
    int count_ = 0;
    std::uint64_t seq_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<offsite::SpooledChange> entries_;
};

}  // namespace ark::test
