#pragma once
// The state database: the one SQLite file that keeps everything that outlives a request, and
// StateDB, the component every store reads and writes it through.
//
// Values and rows. A value is a JSON value by its SQLite storage class: null, an integer
// (64-bit), a float, a text, or a binary value for a blob; booleans bind as 0 and 1, and an
// array or object does not bind. Parameters are an object of named values (":name" in the
// statement); rows are JSON objects in column order (a later column of the same name wins), so
// that util::from_json turns a row into a record and util::to_json a record into parameters.
// Table and column names come from our own code, never from request data.
//
// Connections behave as the system's callers have always relied on: one connection per
// operation, a busy wait of 5 seconds, and a transaction that opens implicitly before the first
// INSERT, UPDATE, DELETE or REPLACE of a scope (statements before it, DDL included, run in
// autocommit; everything after it runs inside it) and is committed when the scope ends, also when
// it ends with an error. A text holding more than one statement is refused. Underneath, a scope's
// connection comes from a small pool of open ones, so that an operation neither re-reads the
// schema nor re-creates the write-ahead log: a connection goes back only clean (no transaction,
// no statement left), and one whose file has been replaced since it was opened is closed instead
// of being lent. A scope must leave its connection's settings as it found them (no PRAGMA other
// than the user version, no ATTACH, no temporary tables).
//
// Errors are those of Python's sqlite3 module, by SQLite's result code: OperationalError,
// IntegrityError, ProgrammingError, InterfaceError, DataError, DatabaseError, InternalError.
//
// StateDB's fields are fixed when it is made and its pool is guarded by a mutex, so an instance
// may be used from any number of threads; a pooled connection is lent to one scope at a time. A
// SqliteConnection belongs to one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/c_handle.hpp"
#include "util/error.hpp"

namespace vexa {

namespace sqlite {

//! A value of a statement: null, integer, float, text or binary (blob).
using Value = nlohmann::ordered_json;
//! Named parameters: an object, or null when the statement has none.
using Params = nlohmann::ordered_json;
//! One row as an object of column name to value, in column order.
using Row = nlohmann::ordered_json;

// The errors of Python's sqlite3 module; the type names are what error answers show.
class Error : public util::Error {
  public:
    Error(std::string message, int code, std::source_location where)
        : util::Error(where, {nlohmann::ordered_json(std::move(message))}), code_(code) {}
    //! SQLite's extended result code, or 0 for a refusal of our own.
    int code() const noexcept { return code_; }

  private:
    int code_;
};
class DatabaseError : public Error {
  public:
    using Error::Error;
};
class OperationalError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};
class IntegrityError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};
class ProgrammingError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};
class DataError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};
class InternalError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};
class InterfaceError : public Error {
  public:
    using Error::Error;
};
//! An integer beyond the 64-bit range.
class OverflowError : public util::Error {
  public:
    OverflowError(std::string message, std::source_location where)
        : util::Error(where, {nlohmann::ordered_json(std::move(message))}) {}
};

//! The rows of one statement with their column names.
struct Result {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

//! A prepared statement, finalized when it goes.
using Statement = util::CHandle<sqlite3_stmt*, sqlite3_finalize>;

//! What a connection would read of its database at one moment (SqliteConnection::change_mark):
//! two marks differ whenever the database may have changed between them.
struct ChangeMark {
    std::int64_t data_version = 0;  // moves with the commits of every other connection
    std::uint64_t own_commits = 0;  // the connection's own commits
    bool operator==(const ChangeMark&) const = default;
};

//! One open SQLite connection. Move-only; closes on destruction (without committing). It keeps
//! the statements of its last runs prepared (reset, with no values bound), as Python's sqlite3
//! does, so that running a text again does not parse it again.
class SqliteConnection {
  public:
    //! Opens (creating when missing) the database at `path` with a 5-second busy wait. Throws
    //! OperationalError when it cannot be opened. The first call sets SQLite up for the process
    //! (see configure_sqlite).
    static SqliteConnection open(const std::filesystem::path& path,
                                 std::source_location where = std::source_location::current());
    //! The same for a database that exists: a missing file is an OperationalError, and nothing
    //! is created.
    static SqliteConnection open_existing(
        const std::filesystem::path& path,
        std::source_location where = std::source_location::current());

    SqliteConnection(SqliteConnection&&) noexcept;
    SqliteConnection& operator=(SqliteConnection&&) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    //! Runs one statement, binding `params` by name, and fetches at most `max_rows` rows.
    //! Opens the implicit transaction first when the statement changes data. Throws the
    //! sqlite errors above.
    Result run(std::string_view sql, const Params& params = nullptr,
               std::size_t max_rows = SIZE_MAX,
               std::source_location where = std::source_location::current());
    //! run() with each row as an object (dict_factory).
    std::vector<Row> execute(std::string_view sql, const Params& params = nullptr);
    //! Commits the open transaction, if any.
    void commit(std::source_location where = std::source_location::current());
    //! Opens a transaction now, taking the database's write lock (BEGIN IMMEDIATE), so that
    //! what the scope reads and writes after it is one consistent change.
    void begin(std::source_location where = std::source_location::current());
    //! Rolls the open transaction back, if any.
    void rollback(std::source_location where = std::source_location::current());
    //! Whether a transaction is open.
    bool in_transaction() const;
    //! Closes now; later calls fail. Closing twice is harmless.
    void close() noexcept;

    //! The handle, for SQLite calls that have no wrapper here (the backup interface); owned by
    //! this object.
    sqlite3* handle() const noexcept { return db_.get(); }

    //! The mark of the database as this connection sees it now: it differs from every earlier
    //! mark of this connection once any connection to the file (of this process or another)
    //! has committed a change since, this one included; unchanged data gives an equal mark.
    //! Runs one read of its own; meant for a connection with no transaction open (inside one it
    //! marks the transaction's start). Throws the sqlite errors.
    ChangeMark change_mark(std::source_location where = std::source_location::current());

    //! A value a reader derived from the database through this connection and keeps with it
    //! under its own `tag` (gone when the connection closes): the one kept with `mark`, or null
    //! when none is, or it was kept with another mark.
    template <class T>
    std::shared_ptr<const T> kept(const void* tag, const ChangeMark& mark) const {
        return std::static_pointer_cast<const T>(kept_value(tag, mark));
    }
    //! Keeps `value` under `tag` with `mark`, which the reader took before it read what `value`
    //! was derived from; replaces what `tag` held.
    template <class T>
    void keep(const void* tag, const ChangeMark& mark, std::shared_ptr<const T> value) {
        keep_value(tag, mark, std::move(value));
    }

  private:
    //! What a connection keeps beside its handle, at an address of its own (the commit hook
    //! counts into it).
    struct Kept {
        std::uint64_t own_commits = 0;
        Statement data_version;  // "PRAGMA data_version", prepared when first needed
        struct Value {
            const void* tag;
            ChangeMark mark;
            std::shared_ptr<const void> value;
        };
        std::vector<Value> values;
    };

    explicit SqliteConnection(sqlite3* db);
    static SqliteConnection open_with(const std::filesystem::path& path, int create,
                                      std::source_location where);
    std::shared_ptr<const void> kept_value(const void* tag, const ChangeMark& mark) const;
    void keep_value(const void* tag, const ChangeMark& mark, std::shared_ptr<const void> value);
    //! The statement of `sql`: a kept one, or one prepared now (null for blanks and comments).
    Statement take_statement(std::string_view sql, std::source_location where);
    //! Resets `stmt` and keeps it for the next run of `sql`.
    void keep_statement(std::string_view sql, Statement stmt) noexcept;

    util::CHandle<sqlite3*, sqlite3_close_v2> db_;
    //! Kept statements by their text, the last used first; declared after db_ so that they are
    //! finalized before it closes.
    std::vector<std::pair<std::string, Statement>> cache_;
    //! Null only in a moved-from connection; declared after db_ for the same reason.
    std::unique_ptr<Kept> kept_;
};

//! The one statement of `sql`, prepared on `db`; null for a text of blanks and comments only.
//! Throws ProgrammingError "You can only execute one statement at a time." when a second
//! statement follows, and the sqlite errors of the preparation.
[[nodiscard]] Statement prepare_one(sqlite3* db, std::string_view sql,
                                    std::source_location where = std::source_location::current());
//! Binds `value` at `index` (counted from 1) by its JSON kind (see the file comment); `name`
//! names the parameter in the error of a value that does not bind (InterfaceError).
void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& value, const char* name,
                std::source_location where = std::source_location::current());
//! The text in `column` of the current row, valid for the row; throws OperationalError "Could
//! not decode to UTF-8 column ..." for bytes that are not UTF-8.
[[nodiscard]] std::string_view column_text(
    sqlite3_stmt* stmt, int column, std::source_location where = std::source_location::current());

//! Sets SQLite up for this process once, before it initialises: without memory statistics,
//! which take one process-wide mutex on every allocation of every connection (with many threads
//! at work, most of their time went to waiting for it). SqliteConnection::open calls it; a later
//! call does nothing.
void configure_sqlite();

//! The error of Python's sqlite3 module for SQLite's result `code` on `db`.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int code, std::source_location where);

//! dict_factory: the row as an object of column name to value; a later column of the same name
//! replaces an earlier one's value.
Row dict_factory(const std::vector<std::string>& columns, std::vector<Value> row);

}  // namespace sqlite

//! The state database at one path.
class StateDB {
  public:
    //! Opens the database at `db_path` and reads its schema version: a missing file is created
    //! in WAL mode with app_database_version; an existing one (an empty file included) keeps its
    //! version. Logs the path (info) and the version (debug). Throws the sqlite errors (a file
    //! that is no database fails in its WAL switch with DatabaseError).
    explicit StateDB(std::filesystem::path db_path);
    //! Closes the pooled connections; no scope may still be open.
    ~StateDB();
    StateDB(StateDB&&);
    StateDB& operator=(StateDB&&) = delete;

    //! The full path of the database file.
    const std::filesystem::path& get_full_db_path() const noexcept { return db_path_; }
    //! The schema version the file carried when it was opened (app_database_version for a new
    //! file); update_user_version() does not change it.
    int user_version() const noexcept { return user_version_; }

    //! Lends `body` a connection of its own (a pooled one, or a new one) and then commits it, also
    //! when `body` throws (its error then passes on unchanged); what the commit leaves open is
    //! rolled back before the connection is lent again. A failure to open is logged at error
    //! level and thrown. Returns what `body` returns. A scope opened inside `body` gets another
    //! connection.
    template <class F>
    auto connection(F&& body) const {
        Lease lease(*this);
        sqlite::SqliteConnection& conn = lease.connection();
        using R = std::invoke_result_t<F, sqlite::SqliteConnection&>;
        try {
            if constexpr (std::is_void_v<R>) {
                std::forward<F>(body)(conn);
                conn.commit();
            } else {
                R result = std::forward<F>(body)(conn);
                conn.commit();
                return result;
            }
        } catch (...) {
            commit_after_error(conn);
            throw;
        }
    }

    //! A scope that writes all or nothing: as connection(), but a transaction is opened before
    //! `body` runs (begin()), and when `body` throws, everything the scope wrote is rolled back
    //! before its error passes on unchanged. For a change of several statements that must not
    //! be left half done; its reads see the database as its writes will change it.
    template <class F>
    auto transaction(F&& body) const {
        return connection([&](sqlite::SqliteConnection& conn) {
            conn.begin();
            try {
                return std::forward<F>(body)(conn);
            } catch (...) {
                rollback_after_error(conn);
                throw;
            }
        });
    }

    //! Runs one statement in its own scope.
    void exec(std::string_view query, const sqlite::Params& params = nullptr) const;
    //! Runs one statement in its own scope and answers its rows as objects; empty when the
    //! statement yields none.
    std::vector<sqlite::Row> execute(std::string_view query,
                                     const sqlite::Params& params = nullptr) const;
    //! As execute(), each row as the list of its values.
    std::vector<std::vector<sqlite::Value>> execute_raw(
        std::string_view query, const sqlite::Params& params = nullptr) const;
    //! The first column of the first row; null without a row or a column (and for a null).
    sqlite::Value get_single_value(std::string_view query,
                                   const sqlite::Params& params = nullptr) const;

    //! "UPDATE <table> SET a = :a, ... WHERE <id_field> = :<unique name>;" over the fields of
    //! `record` that are not null, binding them and `id_value`. A record without such fields
    //! gives a statement that fails. Logged through log_full.
    void update_record(std::string_view table, const nlohmann::ordered_json& record,
                       std::string_view id_field, std::int64_t id_value) const;
    //! The statement text of update_record and the name under which it binds the id.
    static std::pair<std::string, std::string> update_statement(
        std::string_view table, const nlohmann::ordered_json& record, std::string_view id_field);
    //! Inserts `record` (every field, nulls included) in its own scope; answers the new row's
    //! `id_field`, or 1 without one.
    std::int64_t add_record(std::string_view table, const nlohmann::ordered_json& record,
                            std::optional<std::string_view> id_field = std::nullopt) const;
    //! As add_record on a connection the caller's scope lent; nothing is committed here.
    static std::int64_t bulk_add_record(sqlite::SqliteConnection& connection,
                                        std::string_view table,
                                        const nlohmann::ordered_json& record,
                                        std::optional<std::string_view> id_field = std::nullopt);
    //! The statement text of bulk_add_record.
    static std::string insert_statement(std::string_view table,
                                        const nlohmann::ordered_json& record,
                                        std::optional<std::string_view> id_field);

    //! A value as an SQL literal: null gives "null", a text is quoted with its apostrophes
    //! doubled, any other value gives its ordinary text form (a number stays a number).
    static std::string escape(const sqlite::Value& value);

    //! Copies the database to "backup_<user_version>.db" in the data folder with SQLite's
    //! online backup. An existing backup of that name is kept as it is: it holds the file as
    //! it was before the first upgrade from that version was tried.
    void backup() const;
    //! Stores app_database_version in the file.
    void update_user_version() const;

    //! For when the service has gone quiet: closes the idle pooled connections, with their page
    //! caches and kept statements. (SQLite holds the descriptors of closed connections until the
    //! last connection to the file closes, so none is kept.)
    void release_idle() const noexcept;

  private:
    class Pool;
    //! A connection lent to one scope: taken from the pool (or opened) when made, handed back
    //! clean (or closed) when it goes.
    class Lease {
      public:
        explicit Lease(const StateDB& db) : pool_(*db.pool_), conn_(db.take()) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        sqlite::SqliteConnection& connection() noexcept { return conn_; }

      private:
        Pool& pool_;
        sqlite::SqliteConnection conn_;
    };

    //! An idle connection to the file as it is now, or a new one.
    sqlite::SqliteConnection take() const;
    sqlite::SqliteConnection open_connection() const;
    static void commit_after_error(sqlite::SqliteConnection& conn) noexcept;
    static void rollback_after_error(sqlite::SqliteConnection& conn) noexcept;

    const std::filesystem::path db_path_;
    int user_version_ = 0;        // set once by the constructor
    std::unique_ptr<Pool> pool_;  // null only in a moved-from instance
};

//! How the log shows the instance.
std::string log_repr(const StateDB& db);

//! Creates the process-wide state_db on the data folder joined with settings()->state_db.
//! Start-up calls it after init_logging(); tests call it again. Throws what StateDB throws.
void init_state_db();
//! The same on the given file.
void init_state_db(const std::filesystem::path& db_path);
//! The process-wide instance. Throws std::logic_error before init_state_db(). A thread keeps
//! the instance it was last handed until it asks again after a new init_state_db().
std::shared_ptr<const StateDB> state_db();

}  // namespace vexa
