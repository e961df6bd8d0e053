// Reads an SQLite database the way an analyst's tool does: its own
// connection, rows as JSON objects by column name.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::store::test {

class ReadDatabase {
public:
    explicit ReadDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            error_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
        }
    }
    ~ReadDatabase() { sqlite3_close_v2(db_); }
    ReadDatabase(const ReadDatabase&) = delete;
    ReadDatabase& operator=(const ReadDatabase&) = delete;

    bool Good() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    // Every row of one statement; throws with SQLite's message on an error,
    // so that a test shows which query failed and why.
    std::vector<nlohmann::json> Rows(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        }
        std::vector<nlohmann::json> rows;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            nlohmann::json row = nlohmann::json::object();
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                row[sqlite3_column_name(stmt, i)] = Cell(stmt, i);
            }
            rows.push_back(std::move(row));
        }
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + message);
        return rows;
    }

    // The first column of the first row (null when there is none).
    nlohmann::json Value(const std::string& sql) const {
        const auto rows = Rows(sql);
        return rows.empty() || rows[0].empty() ? nlohmann::json() : rows[0].begin().value();
    }

private:
    static nlohmann::json Cell(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
                return sqlite3_column_int64(stmt, i);
            case SQLITE_FLOAT:
                return sqlite3_column_double(stmt, i);
            case SQLITE_TEXT:
                return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                   sqlite3_column_bytes(stmt, i));
            case SQLITE_BLOB:
                return "<blob>";
            default:
                return nullptr;
        }
    }

    sqlite3* db_ = nullptr;
    std::string error_;
};

}  // namespace quorvel::store::test
