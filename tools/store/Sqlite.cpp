#include "tools/store/Sqlite.h"

namespace quorvel::store {

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

void Statement::BindText(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::BindJson(int index, const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            BindNull(index);
            break;
        case nlohmann::json::value_t::string:
            BindText(index, value.get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::boolean:
            BindInt(index, value.get<bool>() ? 1 : 0);
            break;
        case nlohmann::json::value_t::number_integer:
            BindInt(index, value.get<int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned: {
            // Past INT64_MAX an integer column cannot hold it: keep the digits.
            const uint64_t number = value.get<uint64_t>();
            if (number > static_cast<uint64_t>(INT64_MAX)) {
                BindText(index, std::to_string(number));
            } else {
                BindInt(index, static_cast<int64_t>(number));
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            sqlite3_bind_double(stmt_, index, value.get<double>());
            break;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::binary:
            BindText(index, value.dump());
            break;
    }
}

int Statement::Run() {
    int rc;
    do {
        rc = sqlite3_step(stmt_);
    } while (rc == SQLITE_ROW);
    sqlite3_reset(stmt_);
    return rc;
}

bool Database::Open(const std::string& path, int flags, std::string* error) {
    Close();
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc == SQLITE_OK) return true;
    *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    Close();
    return false;
}

bool Database::Execute(const std::string& sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = message ? message : LastError();
    sqlite3_free(message);
    return false;
}

bool Database::Prepare(const std::string& sql, Statement* statement, std::string* error) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        *error = LastError();
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_finalize(statement->stmt_);
    statement->stmt_ = stmt;
    return true;
}

std::string Database::LastError() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

bool Database::Close() {
    if (!db_) return true;
    // close_v2 frees the connection once the last statement is gone, so
    // nothing leaks whatever the order.
    const bool closed = sqlite3_close_v2(db_) == SQLITE_OK;
    db_ = nullptr;
    return closed;
}

}  // namespace quorvel::store
