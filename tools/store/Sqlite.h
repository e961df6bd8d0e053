// A thin owner of an SQLite connection and its prepared statements: errors
// as text, binding from JSON values, nothing hidden.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::store {

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Parameters count from 1, as SQLite's do.
    void BindNull(int index) { sqlite3_bind_null(stmt_, index); }
    void BindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void BindText(int index, std::string_view text);
    // Strings as text, integers as integers, true/false as 1/0, arrays and
    // objects as their JSON text, null as NULL.
    void BindJson(int index, const nlohmann::ordered_json& value);

    // Runs the statement to its end and resets it; SQLITE_DONE when it went
    // well, else the error code.
    int Run();
    // One step for a query: SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return sqlite3_step(stmt_); }
    void Reset() { sqlite3_reset(stmt_); }
    sqlite3_stmt* Get() const { return stmt_; }

private:
    friend class Database;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() { Close(); }

    // Opens (flags as sqlite3_open_v2 takes them); false with *error.
    bool Open(const std::string& path, int flags, std::string* error);
    // Runs one or more statements; false with *error.
    bool Execute(const std::string& sql, std::string* error);
    // False with *error when the statement does not compile.
    bool Prepare(const std::string& sql, Statement* statement, std::string* error);
    // SQLite's message for the last error on this connection.
    std::string LastError() const;
    // Closes once every statement is finalized; false when it fails.
    bool Close();
    sqlite3* Get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace quorvel::store
