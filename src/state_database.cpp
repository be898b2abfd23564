#include "state_database.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "compat.hpp"
#include "logger_conf.hpp"
#include "sql/quoting.hpp"
#include "util/text_forms.hpp"
#include "util/utf8.hpp"
#include "vexa_config.hpp"

namespace vexa {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace sqlite {

namespace {

template <class E>
[[noreturn]] void raise(std::string message, int code, std::source_location where) {
    throw E(std::move(message), code, where);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r'; }

// What is left of a statement text after blanks and comments; a statement text whose rest is
// not empty holds a second statement.
std::string_view strip_leading_sql(std::string_view text) {
    for (;;) {
        while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
        if (text.starts_with("--")) {
            const auto end = text.find('\n');
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        } else if (text.starts_with("/*")) {
            const auto end = text.find("*/", 2);
            if (end == std::string_view::npos) return {};  // an unterminated comment ends it
            text.remove_prefix(end + 2);
        } else {
            return text;
        }
    }
}

bool starts_with_word(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// Whether the statement changes data, by its first word after blanks (comments are not
// skipped): these open the implicit transaction.
bool is_dml(std::string_view sql) {
    while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\t' || sql.front() == '\n' ||
                            sql.front() == '\r')) {
        sql.remove_prefix(1);
    }
    return starts_with_word(sql, "insert") || starts_with_word(sql, "update") ||
           starts_with_word(sql, "delete") || starts_with_word(sql, "replace");
}

void exec_simple(sqlite3* db, const char* sql, std::source_location where) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_sqlite_error(db, rc, where);
}

}  // namespace

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& value, const char* name,
                std::source_location where) {
    int rc = SQLITE_OK;
    switch (value.type()) {
        case Value::value_t::null:
            rc = sqlite3_bind_null(stmt, index);
            break;
        case Value::value_t::boolean:
            rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
            break;
        case Value::value_t::number_integer:
            rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
            break;
        case Value::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) {
                throw OverflowError("Python int too large to convert to SQLite INTEGER", where);
            }
            rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(u));
            break;
        }
        case Value::value_t::number_float:
            rc = sqlite3_bind_double(stmt, index, value.get<double>());
            break;
        case Value::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        case Value::value_t::binary: {
            const auto& bytes = value.get_binary();
            rc = sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
            break;
        }
        default:
            raise<InterfaceError>(
                std::string("Error binding parameter :") + name + " - probably unsupported type.",
                0, where);
    }
    if (rc != SQLITE_OK) throw_sqlite_error(db, rc, where);
}

namespace {

void bind_params(sqlite3* db, sqlite3_stmt* stmt, const Params& params,
                 std::source_location where) {
    const int needed = sqlite3_bind_parameter_count(stmt);
    if (params.is_null()) {
        if (needed != 0) {
            raise<ProgrammingError>(
                "Incorrect number of bindings supplied. The current statement "
                "uses " +
                    std::to_string(needed) + ", and there are 0 supplied.",
                0, where);
        }
        return;
    }
    if (!params.is_object()) {
        raise<ProgrammingError>("parameters are given by name, as an object", 0, where);
    }
    for (int i = 1; i <= needed; ++i) {
        const char* binding = sqlite3_bind_parameter_name(stmt, i);
        if (binding == nullptr) {
            raise<ProgrammingError>("Binding " + std::to_string(i) +
                                        " has no name, but you supplied a dictionary (which has "
                                        "only names).",
                                    0, where);
        }
        const char* name = binding + 1;  // past the ':'
        const auto it = params.find(name);
        if (it == params.end()) {
            raise<ProgrammingError>(
                std::string("You did not supply a value for binding parameter :") + name + ".", 0,
                where);
        }
        bind_value(db, stmt, i, *it, name, where);
    }
}

}  // namespace

std::string_view column_text(sqlite3_stmt* stmt, int column, std::source_location where) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    const std::string_view text(data ? data : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    if (!util::is_valid_utf8(text)) {
        raise<OperationalError>(std::string("Could not decode to UTF-8 column '") +
                                    sqlite3_column_name(stmt, column) + "' with text '" +
                                    std::string(text) + "'",
                                0, where);
    }
    return text;
}

namespace {

Value column_value(sqlite3_stmt* stmt, int column, std::source_location where) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt, column));
        case SQLITE_TEXT:
            return Value(std::string(column_text(stmt, column, where)));
        case SQLITE_BLOB: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
            return Value::binary(std::vector<std::uint8_t>(data, data + size));
        }
        default:
            return Value();
    }
}

}  // namespace

void throw_sqlite_error(sqlite3* db, int code, std::source_location where) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    switch (code & 0xff) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND:
            raise<InternalError>(std::move(message), code, where);
        case SQLITE_NOMEM:
            throw std::bad_alloc();
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            raise<OperationalError>(std::move(message), code, where);
        case SQLITE_CORRUPT:
            raise<DatabaseError>(std::move(message), code, where);
        case SQLITE_TOOBIG:
            raise<DataError>(std::move(message), code, where);
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            raise<IntegrityError>(std::move(message), code, where);
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            raise<InterfaceError>(std::move(message), code, where);
        default:
            raise<DatabaseError>(std::move(message), code, where);
    }
}

Row dict_factory(const std::vector<std::string>& columns, std::vector<Value> row) {
    Row out = Row::object();
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
        out[columns[i]] = std::move(row[i]);
    }
    return out;
}

Statement prepare_one(sqlite3* db, std::string_view sql, std::source_location where) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int prepared =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    Statement stmt(raw);
    if (prepared != SQLITE_OK) throw_sqlite_error(db, prepared, where);
    const std::string_view rest =
        tail != nullptr ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : "";
    if (!strip_leading_sql(rest).empty()) {
        raise<ProgrammingError>("You can only execute one statement at a time.", 0, where);
    }
    return stmt;
}

void configure_sqlite() {
    static const int initialised = [] {
        // Refused (harmlessly) when SQLite was initialised already, by a caller of its own.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return sqlite3_initialize();
    }();
    (void)initialised;
}

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db), kept_(std::make_unique<Kept>()) {}

SqliteConnection SqliteConnection::open(const fs::path& path, std::source_location where) {
    return open_with(path, SQLITE_OPEN_CREATE, where);
}

SqliteConnection SqliteConnection::open_existing(const fs::path& path, std::source_location where) {
    return open_with(path, 0, where);
}

SqliteConnection SqliteConnection::open_with(const fs::path& path, int create,
                                             std::source_location where) {
    configure_sqlite();
    SqliteConnection connection(nullptr);
    // A connection is used by one thread at a time, so SQLite's own lock around each call is
    // not needed.
    const int rc = sqlite3_open_v2(path.c_str(), connection.db_.out(),
                                   SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        raise<OperationalError>(
            connection.db_ ? sqlite3_errmsg(connection.handle()) : sqlite3_errstr(rc), rc, where);
    }
    sqlite3_busy_timeout(connection.handle(), 5000);
    // Counts this connection's commits, which its own data version does not show.
    sqlite3_commit_hook(
        connection.handle(),
        [](void* commits) {
            ++*static_cast<std::uint64_t*>(commits);
            return 0;
        },
        &connection.kept_->own_commits);
    return connection;
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept = default;
SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept = default;
SqliteConnection::~SqliteConnection() = default;

void SqliteConnection::close() noexcept {
    // Finalized first: a connection with statements left would only close once they are gone.
    cache_.clear();
    if (kept_) *kept_ = Kept{};
    db_.reset();
}

ChangeMark SqliteConnection::change_mark(std::source_location where) {
    if (!db_) raise<ProgrammingError>("Cannot operate on a closed database.", 0, where);
    // The data version moves with every commit of another connection, which the read this
    // pragma starts notices; the connection's own commits are counted by its commit hook.
    Statement& stmt = kept_->data_version;
    if (!stmt) stmt = prepare_one(db_.get(), "PRAGMA data_version", where);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        sqlite3_reset(stmt.get());
        throw_sqlite_error(db_.get(), rc, where);
    }
    const ChangeMark mark{.data_version = sqlite3_column_int64(stmt.get(), 0),
                          .own_commits = kept_->own_commits};
    sqlite3_reset(stmt.get());
    return mark;
}

std::shared_ptr<const void> SqliteConnection::kept_value(const void* tag,
                                                         const ChangeMark& mark) const {
    if (!kept_) return nullptr;
    for (const Kept::Value& kept : kept_->values) {
        if (kept.tag == tag) return kept.mark == mark ? kept.value : nullptr;
    }
    return nullptr;
}

void SqliteConnection::keep_value(const void* tag, const ChangeMark& mark,
                                  std::shared_ptr<const void> value) {
    if (!kept_) return;
    for (Kept::Value& kept : kept_->values) {
        if (kept.tag == tag) {
            kept.mark = mark;
            kept.value = std::move(value);
            return;
        }
    }
    kept_->values.push_back({tag, mark, std::move(value)});
}

namespace {

// Statements kept per connection: more than the stores run in one scope.
constexpr std::size_t k_kept_statements = 16;

}  // namespace

Statement SqliteConnection::take_statement(std::string_view sql, std::source_location where) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            Statement stmt = std::move(it->second);
            cache_.erase(it);
            return stmt;
        }
    }
    return prepare_one(db_.get(), sql, where);
}

void SqliteConnection::keep_statement(std::string_view sql, Statement stmt) noexcept {
    if (!stmt || !db_) return;
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    try {
        if (cache_.size() >= k_kept_statements) cache_.pop_back();
        cache_.emplace(cache_.begin(), std::string(sql), std::move(stmt));
    } catch (...) {
        // Not kept (no memory): it is finalized as it goes.
    }
}

bool SqliteConnection::in_transaction() const {
    return db_ && sqlite3_get_autocommit(db_.get()) == 0;
}

Result SqliteConnection::run(std::string_view sql, const Params& params, std::size_t max_rows,
                             std::source_location where) {
    if (!db_) raise<ProgrammingError>("Cannot operate on a closed database.", 0, where);
    Statement stmt = take_statement(sql, where);
    if (!stmt) return {};  // blanks and comments only
    // Kept for the next run whether this one ends well or not.
    struct Keep {
        SqliteConnection& conn;
        std::string_view sql;
        Statement& stmt;
        ~Keep() { conn.keep_statement(sql, std::move(stmt)); }
    } keep{*this, sql, stmt};
    Result result;
    if (is_dml(sql) && sqlite3_get_autocommit(db_.get()) != 0)
        exec_simple(db_.get(), "BEGIN ", where);
    bind_params(db_.get(), stmt.get(), params, where);
    // Stepped once even when no row is wanted: a statement run for its effect runs to its end.
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw_sqlite_error(db_.get(), rc, where);
    // The names are read after the first step, which prepares a kept statement again when the
    // schema has changed since it was prepared.
    const int columns = sqlite3_column_count(stmt.get());
    for (int i = 0; i < columns; ++i)
        result.columns.emplace_back(sqlite3_column_name(stmt.get(), i));
    while (rc == SQLITE_ROW && result.rows.size() < max_rows) {
        std::vector<Value> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) row.push_back(column_value(stmt.get(), i, where));
        result.rows.push_back(std::move(row));
        if (result.rows.size() == max_rows) break;
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw_sqlite_error(db_.get(), rc, where);
    }
    return result;
}

std::vector<Row> SqliteConnection::execute(std::string_view sql, const Params& params) {
    Result result = run(sql, params);
    std::vector<Row> rows;
    rows.reserve(result.rows.size());
    for (auto& row : result.rows) rows.push_back(dict_factory(result.columns, std::move(row)));
    return rows;
}

void SqliteConnection::commit(std::source_location where) {
    if (in_transaction()) exec_simple(db_.get(), "COMMIT", where);
}

void SqliteConnection::begin(std::source_location where) {
    if (!db_) raise<ProgrammingError>("Cannot operate on a closed database.", 0, where);
    exec_simple(db_.get(), "BEGIN IMMEDIATE", where);
}

void SqliteConnection::rollback(std::source_location where) {
    if (in_transaction()) exec_simple(db_.get(), "ROLLBACK", where);
}

}  // namespace sqlite

namespace {

std::atomic<std::shared_ptr<const StateDB>> g_state_db;
// Counts the instances stored, so that a thread tells a new one by one read.
std::atomic<std::uint64_t> g_state_db_generation{0};

// Enough for each worker thread of the HTTP server to hold one at once.
constexpr std::size_t k_pool_size = 64;

// A connection may go back to the pool when nothing of its scope is left on it. A commit that
// failed (a deferred constraint, say) leaves its transaction open: rolled back here, as closing
// the connection would have done.
bool is_clean(sqlite::SqliteConnection& conn) noexcept {
    sqlite3* db = conn.handle();
    if (db == nullptr) return false;
    // The connection's kept statements are reset; one that is still stepping is left over.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(db, stmt)) {
        if (sqlite3_stmt_busy(stmt)) return false;
    }
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db) != 0;
}

// Whether the file the connection opened is no longer the one at its path (deleted, or replaced
// by another file: a restored copy, a data folder made anew).
bool file_has_moved(sqlite::SqliteConnection& conn) noexcept {
    int moved = 0;
    const int rc = sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    return rc != SQLITE_OK || moved != 0;
}

// Closes a connection the pool lets go of. Closing the last connection to a file deletes its
// write-ahead log and shared-memory files by their names; when the file has moved, those names
// belong to the database now at the path, whose files must stay.
void retire(sqlite::SqliteConnection& conn) noexcept {
    if (conn.handle() != nullptr && file_has_moved(conn)) {
        int persist = 1;
        sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    conn.close();
}

}  // namespace

// The idle connections, the one returned last at the back (its pages are the likeliest to be in
// memory still).
class StateDB::Pool {
  public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        for (sqlite::SqliteConnection& conn : idle_) retire(conn);
    }

    //! An idle connection on the file now at the path, or none. Connections on a file that has
    //! moved since they were opened are closed on the way (outside the lock).
    std::optional<sqlite::SqliteConnection> take() {
        for (;;) {
            std::optional<sqlite::SqliteConnection> found;
            {
                std::scoped_lock lock(mutex_);
                if (idle_.empty()) return std::nullopt;
                found.emplace(std::move(idle_.back()));
                idle_.pop_back();
            }
            if (!file_has_moved(*found)) return found;
            retire(*found);
        }
    }

    //! Keeps `conn` for the next scope when it is clean and there is room; closes it otherwise
    //! (outside the lock).
    void give_back(sqlite::SqliteConnection conn) noexcept {
        if (is_clean(conn)) {
            std::scoped_lock lock(mutex_);
            if (idle_.size() < k_pool_size) {
                idle_.push_back(std::move(conn));
                return;
            }
        }
        retire(conn);
    }

    void release_idle() noexcept {
        std::vector<sqlite::SqliteConnection> idle;
        {
            std::scoped_lock lock(mutex_);
            idle.swap(idle_);
        }
        for (sqlite::SqliteConnection& conn : idle) retire(conn);
    }

  private:
    std::mutex mutex_;
    std::vector<sqlite::SqliteConnection> idle_;  // guarded by mutex_
};

StateDB::Lease::~Lease() { pool_.give_back(std::move(conn_)); }

sqlite::SqliteConnection StateDB::take() const {
    if (std::optional<sqlite::SqliteConnection> idle = pool_->take()) return std::move(*idle);
    return open_connection();
}

void StateDB::release_idle() const noexcept {
    if (pool_) pool_->release_idle();
}

StateDB::~StateDB() = default;
StateDB::StateDB(StateDB&&) = default;

StateDB::StateDB(fs::path db_path) : db_path_(std::move(db_path)), pool_(std::make_unique<Pool>()) {
    // Tested before anything opens the file, so that an existing empty file counts as existing.
    const bool is_new = !fs::exists(db_path_);
    info_log("state database path " + db_path_.string());
    connection([&](sqlite::SqliteConnection& conn) {
        conn.run("PRAGMA journal_mode=WAL");
        if (is_new) {
            debug_log("creating new state database");
            conn.run("PRAGMA user_version = " + std::to_string(app_database_version) + ";");
            user_version_ = app_database_version;
        } else {
            const sqlite::Result version = conn.run("PRAGMA user_version;");
            user_version_ = static_cast<int>(version.rows.at(0).at(0).get<std::int64_t>());
        }
    });
    debug_log("database version: " + std::to_string(user_version_));
}

sqlite::SqliteConnection StateDB::open_connection() const {
    try {
        return sqlite::SqliteConnection::open(db_path_);
    } catch (const sqlite::Error& e) {
        error_log(LogTuple{e.args()});
        throw;
    }
}

void StateDB::commit_after_error(sqlite::SqliteConnection& conn) noexcept {
    // The error that ended the scope is what the caller sees; a failing commit adds nothing.
    try {
        conn.commit();
    } catch (...) {
    }
}

void StateDB::rollback_after_error(sqlite::SqliteConnection& conn) noexcept {
    // As for a commit: the error that ended the scope is what the caller sees. A rollback that
    // fails would leave the transaction open for the scope's commit; closing the connection
    // discards it instead.
    try {
        conn.rollback();
    } catch (...) {
        conn.close();
    }
}

void StateDB::exec(std::string_view query, const sqlite::Params& params) const {
    // Stepped once, as a statement that is run for its effect needs.
    connection([&](sqlite::SqliteConnection& conn) { conn.run(query, params, 0); });
}

std::vector<sqlite::Row> StateDB::execute(std::string_view query,
                                          const sqlite::Params& params) const {
    return connection([&](sqlite::SqliteConnection& conn) { return conn.execute(query, params); });
}

std::vector<std::vector<sqlite::Value>> StateDB::execute_raw(std::string_view query,
                                                             const sqlite::Params& params) const {
    return connection([&](sqlite::SqliteConnection& conn) { return conn.run(query, params).rows; });
}

sqlite::Value StateDB::get_single_value(std::string_view query,
                                        const sqlite::Params& params) const {
    return connection([&](sqlite::SqliteConnection& conn) {
        sqlite::Result result = conn.run(query, params, 1);
        if (result.rows.empty() || result.rows.front().empty()) return sqlite::Value();
        return std::move(result.rows.front().front());
    });
}

std::pair<std::string, std::string> StateDB::update_statement(std::string_view table,
                                                              const Json& record,
                                                              std::string_view id_field) {
    // A placeholder name that no key of the record has.
    std::string id_name = "id_value";
    while (record.contains(id_name)) id_name.insert(0, "_");
    std::string assignments;
    for (const auto& [key, value] : record.items()) {
        if (value.is_null()) continue;
        if (!assignments.empty()) assignments += ", ";
        assignments += key + " = :" + key;
    }
    return {"UPDATE " + std::string(table) + " SET " + assignments + " WHERE " +
                std::string(id_field) + " = :" + id_name + ";",
            id_name};
}

void StateDB::update_record(std::string_view table, const Json& record, std::string_view id_field,
                            std::int64_t id_value) const {
    log_full(
        "StateDB.update_record",
        [&] {
            auto [sql, id_name] = update_statement(table, record, id_field);
            Json params = Json::object();
            for (const auto& [key, value] : record.items()) {
                if (!value.is_null()) params[key] = value;
            }
            params[id_name] = id_value;
            exec(sql, params);
        },
        *this, table, record, id_field, id_value);
}

std::string StateDB::insert_statement(std::string_view table, const Json& record,
                                      std::optional<std::string_view> id_field) {
    std::string fields;
    std::string values;
    for (const auto& [key, value] : record.items()) {
        if (!fields.empty()) {
            fields += ", ";
            values += ", ";
        }
        fields += key;
        values += ":" + key;
    }
    std::string sql =
        "INSERT INTO " + std::string(table) + " (" + fields + ") VALUES(" + values + " )";
    if (id_field) sql += " RETURNING " + std::string(*id_field) + ";";
    return sql;
}

std::int64_t StateDB::bulk_add_record(sqlite::SqliteConnection& connection, std::string_view table,
                                      const Json& record,
                                      std::optional<std::string_view> id_field) {
    const Json params = record.is_null() ? Json::object() : record;
    const sqlite::Result result =
        connection.run(insert_statement(table, record, id_field), params, id_field ? 1 : 0);
    if (!id_field) return 1;
    return result.rows.at(0).at(0).get<std::int64_t>();
}

std::int64_t StateDB::add_record(std::string_view table, const Json& record,
                                 std::optional<std::string_view> id_field) const {
    return connection([&](sqlite::SqliteConnection& conn) {
        return bulk_add_record(conn, table, record, id_field);
    });
}

std::string StateDB::escape(const sqlite::Value& value) {
    if (value.is_null()) return sql::sql_escape(std::nullopt);
    if (value.is_string()) return sql::sql_escape(value.get_ref<const std::string&>());
    return util::py_repr(value);
}

void StateDB::backup() const {
    const fs::path target = get_data_dir() / ("backup_" + std::to_string(user_version_) + ".db");
    if (fs::exists(target)) {
        // The file holds the database as it was before the first upgrade from this version was
        // tried; a later copy could be a half-upgraded one.
        info_log("keeping the existing backup " + target.string());
        return;
    }
    info_log("backing up state database to " + target.string());
    const std::source_location here = std::source_location::current();
    // Copied under a temporary name, so that a backup file is always a complete copy.
    fs::path partial = target;
    partial += ".partial";
    fs::remove(partial);
    try {
        sqlite::SqliteConnection destination = [&] {
            try {
                return sqlite::SqliteConnection::open(partial);
            } catch (const sqlite::Error& e) {
                error_log(LogTuple{e.args()});
                throw;
            }
        }();
        connection([&](sqlite::SqliteConnection& source) {
            sqlite3* dest = destination.handle();
            util::CHandle<sqlite3_backup*, sqlite3_backup_finish> copy(
                sqlite3_backup_init(dest, "main", source.handle(), "main"));
            if (!copy) sqlite::throw_sqlite_error(dest, sqlite3_errcode(dest), here);
            int rc = SQLITE_OK;
            for (int attempt = 0; attempt < 40; ++attempt) {
                rc = sqlite3_backup_step(copy.get(), -1);
                if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
                sqlite3_sleep(250);
            }
            copy.reset();
            if (rc != SQLITE_DONE) sqlite::throw_sqlite_error(dest, rc, here);
        });
    } catch (...) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
    fs::rename(partial, target);
    info_log("backing complete");
}

void StateDB::update_user_version() const {
    exec("PRAGMA user_version = " + std::to_string(app_database_version) + ";");
}

std::string log_repr(const StateDB&) { return "<state_database.StateDB object>"; }

void init_state_db() { init_state_db(get_data_dir() / settings()->state_db); }

void init_state_db(const fs::path& db_path) {
    g_state_db.store(std::make_shared<const StateDB>(db_path));
    g_state_db_generation.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const StateDB> state_db() {
    // Each thread hands out references of its own (a count of its own that holds one reference
    // to the instance), so that the threads asking at once do not all write one shared count.
    thread_local std::uint64_t seen = 0;
    thread_local std::shared_ptr<const StateDB> local;
    const std::uint64_t now = g_state_db_generation.load(std::memory_order_acquire);
    if (now != seen || !local) {
        std::shared_ptr<const StateDB> shared = g_state_db.load();
        if (!shared) throw std::logic_error("the state database is not open yet");
        const StateDB* instance = shared.get();
        local = std::shared_ptr<const StateDB>(
            instance, [held = std::move(shared)](const StateDB*) mutable { held.reset(); });
        seen = now;
    }
    return local;
}

}  // namespace vexa
