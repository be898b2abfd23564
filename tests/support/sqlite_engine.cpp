#include "support/sqlite_engine.hpp"

#include <sqlite3.h>

#include "models/common.hpp"
#include "sql/quoting.hpp"

namespace vexa::test {

namespace {

using Handle = std::shared_ptr<sqlite3>;

struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

[[noreturn]] void fail(sqlite3* db) { throw SqliteError(std::string(sqlite3_errmsg(db))); }

void bind(sqlite3* db, sqlite3_stmt* statement, int index, const nlohmann::ordered_json& value) {
    int rc = SQLITE_OK;
    if (value.is_null()) {
        rc = sqlite3_bind_null(statement, index);
    } else if (value.is_boolean()) {
        rc = sqlite3_bind_int64(statement, index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_integer()) {
        rc = sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        rc = sqlite3_bind_double(statement, index, value.get<double>());
    } else {
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        rc = sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(db);
}

class SqliteCursor final : public mypolars::Cursor {
  public:
    explicit SqliteCursor(Handle db) : db_(std::move(db)) {}

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), query.data(), static_cast<int>(query.size()), &raw,
                               nullptr) != SQLITE_OK) {
            fail(db_.get());
        }
        statement_.reset(raw);
        if (parameters.is_array()) {
            int index = 1;
            for (const auto& value : parameters) bind(db_.get(), raw, index++, value);
        } else if (parameters.is_object()) {
            for (const auto& [name, value] : parameters.items()) {
                const int index = sqlite3_bind_parameter_index(raw, (":" + name).c_str());
                if (index > 0) bind(db_.get(), raw, index, value);
            }
        }
        step();
    }

    std::optional<std::vector<mypolars::ColumnDescription>> description() override {
        const int count = statement_ ? sqlite3_column_count(statement_.get()) : 0;
        if (count == 0) return std::nullopt;
        std::vector<mypolars::ColumnDescription> out;
        for (int i = 0; i < count; ++i) {
            const char* declared = sqlite3_column_decltype(statement_.get(), i);
            out.push_back({sqlite3_column_name(statement_.get(), i),
                           {declared ? nlohmann::ordered_json(declared) : nullptr}});
        }
        return out;
    }

    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        while (rows < max_rows && has_row_) {
            sqlite3_stmt* s = statement_.get();
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                switch (sqlite3_column_type(s, i)) {
                    case SQLITE_INTEGER:
                        builder.int64(sqlite3_column_int64(s, i));
                        break;
                    case SQLITE_FLOAT:
                        builder.float64(sqlite3_column_double(s, i));
                        break;
                    case SQLITE_TEXT:
                        builder.string({reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(s, i))});
                        break;
                    case SQLITE_BLOB: {
                        const auto* blob = static_cast<const std::byte*>(sqlite3_column_blob(s, i));
                        builder.bytes({blob, static_cast<std::size_t>(sqlite3_column_bytes(s, i))});
                        break;
                    }
                    default:
                        builder.null();
                }
            }
            builder.end_row();
            ++rows;
            step();
        }
        return rows;
    }

    void close() override {
        statement_.reset();
        has_row_ = false;
    }

  private:
    void step() {
        const int rc = sqlite3_step(statement_.get());
        if (rc == SQLITE_ROW) {
            has_row_ = true;
        } else if (rc == SQLITE_DONE) {
            has_row_ = false;
        } else {
            has_row_ = false;
            fail(db_.get());
        }
    }

    Handle db_;  // outlives statement_
    Statement statement_;
    bool has_row_ = false;
};

class SqliteDriver final : public mypolars::DatabaseConnection {
  public:
    explicit SqliteDriver(Handle db) : db_(std::move(db)) {}
    std::unique_ptr<mypolars::Cursor> cursor() override {
        return std::make_unique<SqliteCursor>(db_);
    }

  private:
    Handle db_;
};

}  // namespace

std::shared_ptr<mypolars::DatabaseConnection> open_sqlite(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // close_v2 lets a statement that is still being read finish first.
    Handle db(raw, [](sqlite3* handle) { sqlite3_close_v2(handle); });
    if (rc != SQLITE_OK) fail(raw);
    return std::make_shared<SqliteDriver>(std::move(db));
}

void SqliteTestEngine::open() {
    ++opens;
    const auto& options = custom_options();
    auto database = options.find("database");
    if (database == options.end() || !database->second.is_string()) {
        throw SqliteError("no database file given");
    }
    connection_ = open_sqlite(database->second.get<std::string>());
}

void SqliteTestEngine::close() {
    ++closes;
    connection_.reset();
}

std::string SqliteTestEngine::tables_query(bool) const {
    return "SELECT DISTINCT name AS table_name FROM sqlite_master WHERE type='table'";
}

std::string SqliteTestEngine::views_query(bool) const {
    return "SELECT DISTINCT name AS view_name FROM sqlite_master WHERE type='view'";
}

std::string SqliteTestEngine::fields_query(bool, std::string_view table_name,
                                           std::string_view) const {
    return "SELECT name AS column_name, type AS data_type, pk AS is_primarykey FROM "
           "PRAGMA_TABLE_INFO(" +
           sql::string_literal(sql::Dialect::sqlite, table_name) + ")";
}

core::EngineClass sqlite_test_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionSQLiteTest";
    engine.name = "sqlite_test";
    engine.display_name = "SQLite";
    engine.icon_file = "SQLite.svg";
    engine.dialect = "sqlite";
    engine.kind = models::ConnectionKind::local;
    engine.options = [] {
        return std::vector<models::UserOption>{models::db_path_option(),
                                               models::db_schema_option()};
    };
    engine.factory = core::engine_factory<SqliteTestEngine>();
    return engine;
}

}  // namespace vexa::test
