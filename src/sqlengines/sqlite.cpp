#include "sqlengines/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/common.hpp"
#include "sql/quoting.hpp"
#include "state_database.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {

namespace {

using Handle = std::shared_ptr<sqlite::SqliteConnection>;

// Values go into the frame as their SQLite storage class: INTEGER as int, REAL as float, TEXT as
// str, BLOB as bytes, NULL as a missing value. SQLite lets one column hold values of several
// classes; the frame builder then decides, as a data frame would: INTEGER with REAL gives a
// float column (the integers converted), any other mixture an object column that keeps each
// value as it came (type name "object"). Each frame decides for itself; the result's column
// types are those of its first frame, and a column that holds only NULL there is "NoneType".
void append_value(sqlite3_stmt* statement, int column, data::BatchBuilder& builder) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            builder.int64(sqlite3_column_int64(statement, column));
            break;
        case SQLITE_FLOAT:
            builder.float64(sqlite3_column_double(statement, column));
            break;
        case SQLITE_TEXT:
            builder.string(sqlite::column_text(statement, column));
            break;
        case SQLITE_BLOB: {
            const auto* blob =
                static_cast<const std::byte*>(sqlite3_column_blob(statement, column));
            builder.bytes(
                {blob, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))});
            break;
        }
        default:
            builder.null();
    }
}

// The frame type of a column declared as `declared` (none for an expression), for a result
// without rows: the storage class that the column's affinity gives its values, by SQLite's own
// rules on the declared name. A declaration of numeric affinity holds integers and reals (a
// float column), except dates and times, which SQLite keeps as text, and booleans (0 and 1).
data::DataType declared_type(const char* declared) {
    using data::TypeId;
    if (declared == nullptr || *declared == '\0') return data::make_type(TypeId::null);
    std::string name(declared);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto has = [&name](std::string_view part) {
        return name.find(part) != std::string::npos;
    };
    if (has("INT")) return data::make_type(TypeId::int64);
    if (has("CHAR") || has("CLOB") || has("TEXT")) return data::make_type(TypeId::string);
    if (has("BLOB")) return data::make_type(TypeId::bytes);
    if (has("REAL") || has("FLOA") || has("DOUB")) return data::make_type(TypeId::float64);
    if (has("DATE") || has("TIME")) return data::make_type(TypeId::string);
    if (has("BOOL")) return data::make_type(TypeId::int64);
    return data::make_type(TypeId::float64);
}

class SqliteCursor final : public database_reader::Cursor {
  public:
    explicit SqliteCursor(Handle db) : db_(std::move(db)) {}

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        sqlite3* db = db_->handle();
        statement_ = sqlite::prepare_one(db, query);
        has_row_ = false;
        if (!statement_) return;  // blanks and comments only
        // SQLite itself says whether the compiled statement writes: the keyword check of the
        // text before it reads spellings, this reads the program (VACUUM INTO, a write behind
        // a byte-order mark).
        if (sqlite3_stmt_readonly(statement_.get()) == 0) {
            statement_.reset();
            throw sqlite::OperationalError("attempt to write a readonly database", SQLITE_READONLY,
                                           std::source_location::current());
        }
        if (parameters.is_array()) {
            int index = 1;
            for (const auto& value : parameters) {
                const std::string name = std::to_string(index);
                sqlite::bind_value(db, statement_.get(), index++, value, name.c_str());
            }
        } else if (parameters.is_object()) {
            for (const auto& [name, value] : parameters.items()) {
                const int index =
                    sqlite3_bind_parameter_index(statement_.get(), (":" + name).c_str());
                if (index > 0) sqlite::bind_value(db, statement_.get(), index, value, name.c_str());
            }
        }
        // As SQLite's Python client does, the statement runs up to its first row here, so that
        // an error of the run is an error of execute.
        step();
    }

    std::optional<std::vector<database_reader::ColumnDescription>> description() override {
        const int count = statement_ ? sqlite3_column_count(statement_.get()) : 0;
        if (count == 0) return std::nullopt;
        std::vector<database_reader::ColumnDescription> out;
        out.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char* declared = sqlite3_column_decltype(statement_.get(), i);
            out.push_back({sqlite3_column_name(statement_.get(), i),
                           {declared ? nlohmann::ordered_json(declared) : nullptr},
                           declared_type(declared)});
        }
        return out;
    }

    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        sqlite3_stmt* statement = statement_.get();
        const int columns = statement ? sqlite3_column_count(statement) : 0;
        while (rows < max_rows && has_row_) {
            for (int i = 0; i < columns; ++i) append_value(statement, i, builder);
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
        has_row_ = rc == SQLITE_ROW;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            sqlite::throw_sqlite_error(db_->handle(), rc, std::source_location::current());
        }
    }

    Handle db_;  // outlives statement_
    sqlite::Statement statement_;
    bool has_row_ = false;
};

class SqliteDriver final : public database_reader::DatabaseConnection {
  public:
    explicit SqliteDriver(Handle db) : db_(std::move(db)) {}
    std::unique_ptr<database_reader::Cursor> cursor() override {
        return std::make_unique<SqliteCursor>(db_);
    }

  private:
    Handle db_;
};

// What a statement of the engine may do beyond reading the file's tables: no other database
// attached or detached (ATTACH creates files), no extension loaded, no pragma that changes
// the database or the connection. Pragmas that only report run, with an argument only those
// that take a table, an index or a count.
bool is_reading_pragma(std::string_view name, bool has_value) {
    static constexpr std::string_view with_argument[] = {
        "foreign_key_check", "foreign_key_list", "index_info", "index_list", "index_xinfo",
        "integrity_check",   "quick_check",      "table_info", "table_list", "table_xinfo"};
    static constexpr std::string_view without_argument[] = {
        "application_id", "auto_vacuum", "collation_list", "compile_options", "data_version",
        "database_list",  "encoding",    "foreign_keys",   "freelist_count",  "function_list",
        "journal_mode",   "module_list", "page_count",     "page_size",       "pragma_list",
        "schema_version", "user_version"};
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto listed = [&lower](const auto& names) {
        return std::find(std::begin(names), std::end(names), lower) != std::end(names);
    };
    return listed(with_argument) || (!has_value && listed(without_argument));
}

int authorize(void*, int action, const char* first, const char* second, const char*, const char*) {
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            return first != nullptr && is_reading_pragma(first, second != nullptr) ? SQLITE_OK
                                                                                   : SQLITE_DENY;
        case SQLITE_FUNCTION:
            return second != nullptr && sqlite3_stricmp(second, "load_extension") == 0 ? SQLITE_DENY
                                                                                       : SQLITE_OK;
        default:
            return SQLITE_OK;
    }
}

// SQLite here is built to read any name that starts with "file:" as a URI, whose query can
// choose another VFS, mode or cache; the option names a file, so such a relative name is
// made to start with "./" instead (an absolute path starts with "/" and is never one).
std::string as_file_name(const std::string& path) {
    return path.starts_with("file:") ? "./" + path : path;
}

}  // namespace

std::shared_ptr<database_reader::DatabaseConnection> open_sqlite(const std::string& path) {
    // Only an existing database is opened: a mistyped path would else be answered as an empty
    // database, and leave an empty file behind.
    std::error_code error;
    if (!std::filesystem::exists(as_file_name(path), error)) {
        throw sqlite::OperationalError("unable to open database file: " + path + " does not exist",
                                       SQLITE_CANTOPEN, std::source_location::current());
    }
    auto db = std::make_shared<sqlite::SqliteConnection>(
        sqlite::SqliteConnection::open_existing(as_file_name(path)));
    sqlite3_set_authorizer(db->handle(), authorize, nullptr);
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    return std::make_shared<SqliteDriver>(std::move(db));
}

void EngineConnectionSQLite::open() {
    check_file_options();
    // What SQLite's Python client says when it is given no file.
    if (!database())
        throw util::TypeError("expected str, bytes or os.PathLike object, not NoneType");
    connection_ = open_sqlite(*database());
}

void EngineConnectionSQLite::close() { connection_.reset(); }

std::string EngineConnectionSQLite::tables_query(bool) const {
    return "SELECT DISTINCT name AS table_name FROM sqlite_master WHERE type='table'";
}

std::string EngineConnectionSQLite::views_query(bool) const {
    return "SELECT DISTINCT name AS view_name FROM sqlite_master WHERE type='view'";
}

std::string EngineConnectionSQLite::fields_query(bool, std::string_view table_name,
                                                 std::string_view) const {
    std::string sql =
        "SELECT name AS column_name, type AS data_type, pk AS is_primarykey FROM "
        "PRAGMA_TABLE_INFO(" +
        sql::string_literal(sql::Dialect::sqlite, table_name);
    // The pragma's second argument is the schema (an attached database's name, "main" or
    // "temp"), so a point in a table's name is never taken for a schema separator.
    if (db_schema() && !db_schema()->empty()) {
        sql += ", " + sql::string_literal(sql::Dialect::sqlite, *db_schema());
    }
    return sql + ")";
}

core::EngineClass sqlite_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionSQLite";
    engine.name = "sqlite";
    engine.display_name = "SQLite";
    engine.icon_file = "SQLite.svg";
    engine.dialect = "sqlite";
    engine.kind = models::ConnectionKind::local;
    engine.options = [] {
        return std::vector<models::UserOption>{models::db_path_option(),
                                               models::db_schema_option()};
    };
    engine.factory = core::engine_factory<EngineConnectionSQLite>();
    return engine;
}

void register_sqlite() { core::engine_registry().register_engine(sqlite_engine_class()); }

}  // namespace vexa::sqlengines
