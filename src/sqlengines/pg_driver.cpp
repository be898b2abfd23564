#include "sqlengines/pg_driver.hpp"

#include <libpq-fe.h>

#include <mutex>
#include <string_view>

#include "sql/script.hpp"
#include "sqlengines/pg_values.hpp"
#include "util/c_handle.hpp"

namespace vexa::sqlengines::pg {

namespace {

using Result = util::CHandle<PGresult*, PQclear>;

// The one client connection of an open; its cursors share it.
class Session {
  public:
    explicit Session(PGconn* conn) : conn_(conn) {}
    [[nodiscard]] PGconn* get() const { return conn_.get(); }

  private:
    util::CHandle<PGconn*, PQfinish> conn_;
};

// The server's message without its severity ("ERROR:  "), as drivers show it.
std::string result_message(const PGresult* result, PGconn* conn) {
    std::string_view text = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
    if (text.empty()) text = PQerrorMessage(conn);
    for (std::string_view prefix : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            break;
        }
    }
    return std::string(text);
}

[[noreturn]] void fail(const PGresult* result, PGconn* conn) {
    // A broken connection is the connection's failure, not the statement's.
    if (PQstatus(conn) == CONNECTION_BAD) throw OperationalError(result_message(result, conn));
    throw DatabaseError(result_message(result, conn));
}

void command(PGconn* conn, const char* sql) {
    Result result(PQexec(conn, sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail(result.get(), conn);
}

// Opens the session's transaction and gives the texts of dates, intervals and bytes the forms
// the decoders read. The settings are the session's, so that a COMMIT inside a query text keeps
// them; a rollback undoes them, and they come again with the next BEGIN. Sent as statements
// rather than start-up options, which connection poolers refuse.
constexpr const char* k_begin =
    "BEGIN; SET DateStyle = 'ISO, MDY'; SET IntervalStyle = 'iso_8601'; "
    "SET bytea_output = 'hex'";

// The text from the start of the last statement on; the whole text when it holds one (or
// cannot be split: the server then reports what is wrong with it).
std::string_view last_statement(std::string_view query) {
    const sql::Script script(sql::Dialect::postgres, query);
    if (!script.ok()) return query;
    const std::vector<sql::TokenRange> statements = script.statements();
    if (statements.size() < 2) return query;
    return query.substr(script[statements.back().begin].offset);
}

std::string parameter_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return value.dump();
}

class PgCursor final : public database_reader::Cursor {
  public:
    explicit PgCursor(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    ~PgCursor() override { drain(); }
    PgCursor(const PgCursor&) = delete;
    PgCursor& operator=(const PgCursor&) = delete;

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        drain();
        PGconn* conn = session_->get();
        if (parameters.is_object()) {
            throw DatabaseError("named query parameters are not supported; use $1, $2, ...");
        }
        // Everything runs inside one transaction that is never committed.
        switch (PQtransactionStatus(conn)) {
            case PQTRANS_IDLE:
                command(conn, k_begin);
                break;
            case PQTRANS_INERROR:
                command(conn, "ROLLBACK");
                command(conn, k_begin);
                break;
            default:
                break;
        }
        // A text of several statements runs as a driver runs it, whose result is the last
        // statement's: the ones before it run first, and only the last one is streamed (the
        // extended protocol takes one statement at a time).
        const std::string_view last = last_statement(query);
        if (last.size() < query.size()) {
            const std::string leading(query.substr(0, query.size() - last.size()));
            Result result(PQexec(conn, leading.c_str()));
            const ExecStatusType status = PQresultStatus(result.get());
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get(), conn);
        }
        const std::string text(last);
        Result prepared(PQprepare(conn, "", text.c_str(), 0, nullptr));
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) fail(prepared.get(), conn);
        Result described(PQdescribePrepared(conn, ""));
        if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) fail(described.get(), conn);

        const int fields = PQnfields(described.get());
        oids_.clear();
        description_.reset();
        bool binary = true;
        if (fields > 0) {
            description_.emplace();
            for (int i = 0; i < fields; ++i) {
                const Oid oid = PQftype(described.get(), i);
                oids_.push_back(oid);
                binary = binary && binary_readable(oid);
                // (name, type_code, display_size, internal_size, precision, scale, null_ok)
                description_->push_back({PQfname(described.get(), i),
                                         {oid, nullptr, PQfsize(described.get(), i), nullptr,
                                          nullptr, nullptr, nullptr},
                                         frame_type(oid, PQfmod(described.get(), i))});
            }
        }
        format_ = binary ? Format::binary : Format::text;

        std::vector<std::string> values;
        if (parameters.is_array()) {
            for (const auto& value : parameters) values.push_back(parameter_text(value));
        }
        std::vector<const char*> pointers;
        for (std::size_t i = 0; i < values.size(); ++i) {
            pointers.push_back(parameters[i].is_null() ? nullptr : values[i].c_str());
        }
        if (!PQsendQueryPrepared(conn, "", static_cast<int>(pointers.size()), pointers.data(),
                                 nullptr, nullptr, static_cast<int>(format_))) {
            fail(nullptr, conn);
        }
        active_ = true;
        PQsetSingleRowMode(conn);
        // The first answer is awaited here, so that a statement the server refuses fails
        // the execute call itself.
        pending_ = next_result();
    }

    std::optional<std::vector<database_reader::ColumnDescription>> description() override {
        return description_;
    }

    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        while (rows < max_rows && active_) {
            Result result = pending_ ? std::move(pending_) : next_result();
            if (!result) break;
            if (PQresultStatus(result.get()) != PGRES_SINGLE_TUPLE) continue;
            const PGresult* r = result.get();
            for (int i = 0; i < static_cast<int>(oids_.size()); ++i) {
                data::ColumnBuilder& column = builder.column(static_cast<std::size_t>(i));
                if (PQgetisnull(r, 0, i)) {
                    column.null();
                } else {
                    decode(column, oids_[static_cast<std::size_t>(i)], format_,
                           {PQgetvalue(r, 0, i), static_cast<std::size_t>(PQgetlength(r, 0, i))});
                }
            }
            ++rows;
        }
        return rows;
    }

    void close() override { drain(); }

  private:
    // The next answer of the running statement; none once it is complete. Throws the
    // statement's error.
    Result next_result() {
        PGconn* conn = session_->get();
        Result result(PQgetResult(conn));
        if (!result) {
            active_ = false;
            return Result();
        }
        switch (PQresultStatus(result.get())) {
            case PGRES_SINGLE_TUPLE:
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
                return result;
            default: {
                const std::string message = result_message(result.get(), conn);
                const bool broken = PQstatus(conn) == CONNECTION_BAD;
                drain();
                if (broken) throw OperationalError(message);
                throw DatabaseError(message);
            }
        }
    }

    // Ends a statement whose rows are not all read: the server is asked to stop and what it
    // already sent is skipped, so that the connection can serve another statement.
    void drain() noexcept {
        pending_.reset();
        if (!active_) return;
        active_ = false;
        PGconn* conn = session_->get();
        if (PGcancel* cancel = PQgetCancel(conn)) {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
        }
        while (Result result{PQgetResult(conn)}) {
        }
    }

    std::shared_ptr<Session> session_;
    std::vector<Oid> oids_;
    std::optional<std::vector<database_reader::ColumnDescription>> description_;
    Format format_ = Format::binary;
    Result pending_;
    bool active_ = false;
};

class PgConnection final : public database_reader::DatabaseConnection {
  public:
    explicit PgConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    std::unique_ptr<database_reader::Cursor> cursor() override {
        return std::make_unique<PgCursor>(session_);
    }

  private:
    std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<database_reader::DatabaseConnection> connect(const Keywords& keywords) {
    // An encrypted key file would make OpenSSL ask for its pass phrase on the terminal, and the
    // request would wait for it: the key is refused instead (only plain key files are supported).
    static std::once_flag no_prompt;
    std::call_once(no_prompt, [] {
        PQsetSSLKeyPassHook_OpenSSL([](char* buffer, int size, PGconn*) -> int {
            if (size > 0) buffer[0] = '\0';
            return 0;
        });
    });
    std::vector<const char*> names;
    std::vector<const char*> values;
    for (const auto& [name, value] : keywords) {
        names.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    // Every text the session sends is UTF-8.
    names.push_back("client_encoding");
    values.push_back("UTF8");
    names.push_back(nullptr);
    values.push_back(nullptr);
    auto session = std::make_shared<Session>(PQconnectdbParams(names.data(), values.data(), 0));
    PGconn* conn = session->get();
    if (!conn) throw OperationalError("out of memory");
    if (PQstatus(conn) != CONNECTION_OK) throw OperationalError(std::string(PQerrorMessage(conn)));
    return std::make_shared<PgConnection>(std::move(session));
}

}  // namespace vexa::sqlengines::pg
