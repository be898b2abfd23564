#pragma once
// An in-memory SQLite database for checking that SQL texts written by the sql module are
// valid and read back as meant.

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::test {

class SqliteMemory {
  public:
    //! Opens the database and runs `ddl` (statements separated by semicolons).
    explicit SqliteMemory(const std::string& ddl = {}) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open(":memory:", &raw);
        db_.reset(raw);
        if (rc != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
        if (sqlite3_exec(db_.get(), ddl.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_.get()));
        }
    }

    //! Empty when `sql` prepares; otherwise SQLite's message.
    std::string prepare_error(const std::string& sql) const {
        Statement stmt = prepare(sql);
        return stmt ? std::string() : sqlite3_errmsg(db_.get());
    }

    //! The first row of `sql` as texts, its column names first: {name1, value1, name2, ...}.
    std::vector<std::string> first_row(const std::string& sql) const {
        Statement stmt = prepare(sql);
        if (!stmt) throw std::runtime_error(sqlite3_errmsg(db_.get()));
        if (sqlite3_step(stmt.get()) != SQLITE_ROW) throw std::runtime_error("no row");
        std::vector<std::string> out;
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            const auto* text = sqlite3_column_text(stmt.get(), i);
            out.emplace_back(sqlite3_column_name(stmt.get(), i));
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        return out;
    }

  private:
    struct Finalize {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

    Statement prepare(const std::string& sql) const {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
        return Statement(raw);
    }

    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace vexa::test
