#pragma once
// Saved SQL queries (models.query): the records NewQuery, QueryParams and Query; the cached
// column list; the run of a saved query behind the access gate (the role check, else a valid
// signature) with its user variables substituted and an optional common filter; and the signing
// of query records. The state tables `queries` and `fields` belong to models/query_store.hpp.
//
// Signatures chain two ECDSA P-256 signatures: the organisation's key signs the author's public
// key (author_sign over author_pub), the author's key signs the query text directly followed by
// the author stamp (query_sign over query + author). Other installations of the organisation
// verify the same payloads.
//
// Everything here is stateless: every call opens its own state-database connections (or uses
// the one it is given) and builds its own engine objects, so any thread may call it. Runs are
// synchronous on the calling thread; a query-backed variable runs its query inside the caller's
// substitution (models/user_var.hpp), bounded there.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/batch_stream.hpp"
#include "models/connection.hpp"
#include "models/export.hpp"
#include "models/interchange.hpp"
#include "models/reporting.hpp"
#include "sql/dialect.hpp"
#include "state_database.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::core {
class Connection;
}

namespace vexa::models {

//! The body of a new saved query; every field must be present (description may be null).
struct NewQuery {
    std::string name;
    std::string query;
    std::string connection_key;
    std::optional<std::string> description;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "query", .required = true},
        {.member = "connection_key", .required = true},
        {.member = "description", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(NewQuery, (), (name, query, connection_key, description))

//! The body of an edit of a saved query; only the given fields change.
struct QueryParams {
    std::optional<std::string> query_key = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> query = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> connection_key = std::nullopt;
    util::FieldSet fields_set = {};
};
BOOST_DESCRIBE_STRUCT(QueryParams, (), (query_key, name, query, description, connection_key))

//! A saved query as one row of `queries` holds it (the signature columns are not carried).
struct Query {
    std::int64_t query_id = 0;
    std::int64_t connection_id = 0;
    std::string name;   //!< also the table name of its result in the local analytic context
    std::string query;  //!< the text as written, `@` references unreplaced
    std::optional<std::string> description;
    std::string query_key;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "query_id", .required = true},    {.member = "connection_id", .required = true},
        {.member = "name", .required = true},        {.member = "query", .required = true},
        {.member = "description", .required = true}, {.member = "query_key", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(Query, (), (query_id, connection_id, name, query, description, query_key))

}  // namespace vexa::models

namespace vexa::models::query {

// ---- column lists ----

//! The column list of the query's last captured result as (column_name, data_type) pairs in
//! column order. When none is cached, runs the query once with the row limit meta_query_size,
//! which records its columns, and answers what is recorded then (empty when the run could not
//! run or failed; none for `query_id` none). Throws what reading the result throws.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> get_fields(
    std::optional<std::int64_t> query_id);

// ---- running ----

//! The outcome of preparing a run: the query's engine object and its text with the variables
//! replaced, or the reason it cannot run ("Query not found", "Connection not found" or
//! "Invalid query signature, execution aborted").
struct Prepared {
    std::shared_ptr<core::Connection> connection;
    std::optional<std::string> text;
    std::optional<std::string> error;
};

//! Loads the connection of the stored row `row`, applies the access gate and substitutes the
//! variables (as string literals of the connection's dialect). Throws the state database's
//! errors, what building the engine object throws and what the substitution throws.
[[nodiscard]] Prepared prepare_exec(const sqlite::Row& row);
//! prepare_exec of the row `query_id` ("Query not found" without one).
[[nodiscard]] Prepared prepare_exec(std::int64_t query_id);

//! Whether the stored row `row` may run on `connection`: the role check for the connection's
//! kind, else a valid signature of the row. Throws what check_signature throws.
[[nodiscard]] bool passes_access_gate(const sqlite::Row& row, const core::Connection& connection);

//! The result of exec: the engine's lazy result and the engine object that produces it, or
//! the error text. The caller reads `df` to the end while it holds `connection`, then closes
//! the connection.
struct ExecResult {
    std::shared_ptr<core::Connection> connection;
    std::unique_ptr<data::BatchStream> df;
    std::optional<std::string> error;
};

//! Prepares and runs the query with `limit` (none or 0: no limit). A refused run is logged at
//! error level and answered as its error. Throws what prepare_exec and the engine's exec throw
//! (util::KnownError "Connect to database error: ..." among them).
[[nodiscard]] ExecResult exec(std::int64_t query_id,
                              std::optional<std::int64_t> limit = std::nullopt);

//! Closes a run's engine when it goes, whatever ended the run: a failing close is logged at error
//! level and passed over.
class EngineCloser {
  public:
    explicit EngineCloser(std::shared_ptr<core::Connection> connection)
        : connection_(std::move(connection)) {}
    ~EngineCloser();
    EngineCloser(const EngineCloser&) = delete;
    EngineCloser& operator=(const EngineCloser&) = delete;

  private:
    std::shared_ptr<core::Connection> connection_;
};

//! Writes the run's result to the file `target` in `format` (models::do_export), then closes
//! the run's engine, also when writing fails (EngineCloser). Throws what do_export throws.
void export_result(ExecResult result, const std::string& target, ExportFormat format);

//! `text` wrapped in the common filters for `dialect`: "SELECT * FROM (<text>) as sub WHERE "
//! and one condition per filter joined by " AND " (the quoted column, "=" for keep_one or "<>"
//! for remove_one, and the value as a string literal of the dialect or a plain number). No
//! filter leaves the text as it is.
[[nodiscard]] std::string apply_common_filter(std::string text,
                                              const std::vector<CommonFilter>& filters,
                                              sql::Dialect dialect);

//! Prepares and runs the query through its connection into a Reporter (the filter first, then
//! `limit`, none or 0: no limit), recording its columns under the query id when its rows are
//! read. A refused run gives a Reporter without a stream whose error is the reason (logged at
//! error level); a failure of the run itself travels in the Reporter too. Throws what
//! prepare_exec throws.
[[nodiscard]] Reporter execute_query(std::int64_t query_id, std::optional<std::int64_t> limit,
                                     const std::vector<CommonFilter>& common_filter = {});
//! The same for the stored row `row` of a query already read (its query_id names it).
[[nodiscard]] Reporter execute_query(const sqlite::Row& row, std::optional<std::int64_t> limit,
                                     const std::vector<CommonFilter>& common_filter = {});

// ---- signing ----

//! The author stamp: the role settings' author, " at ", and the local time now in ISO form
//! (microseconds only when not zero).
[[nodiscard]] std::string author_stamp();

//! Stamps the query record `record` (an object holding `query`) in place: `author` always;
//! with the role settings' user_pvt_key, user_pub_sign and user_pub_key all set, also
//! author_pub, author_sign and query_sign (over query + author). Throws what crypto::ec_sign
//! throws (a key that is no PEM private key, a record without a text `query`); the record then
//! holds the new author only.
void sign_record(nlohmann::ordered_json& record);

//! Whether the query record carries a valid signature chain: true without a role model; false
//! when author, author_pub, author_sign or query_sign is missing or null, or without the
//! organisation's key; otherwise both signatures must verify. Throws std::invalid_argument for
//! a public key that is no PEM public key and for a verified author_pub without a text query.
[[nodiscard]] bool check_signature(const nlohmann::ordered_json& record);

// ---- interchange ----

//! The query `query_key` as an interchange record, with its signing data as stored; adds its
//! connection (key and name) and the variables its text names to `uses`. None, and nothing
//! added, without a match or when its connection is gone.
[[nodiscard]] std::optional<QueryExport> get_export(const std::string& query_key, ExportUses& uses);

//! Imports one saved query by its key (models/interchange.hpp tells the protocol): a new one is
//! stored with every field of the record, on the connection `connection_map` holds under its
//! connection_key, and answered with decision undecided and the warning wrong_signature when it
//! carries a query_sign that does not verify (it stays stored); a stored one is compared by
//! name and by text, and replace or merge write name, query, author, author_pub, author_sign
//! and query_sign (description and connection stay, no signature check). Throws util::KeyError
//! for a connection_key the map lacks, sqlite::IntegrityError for a name another query has, and
//! what check_signature throws.
[[nodiscard]] std::optional<ImportConflict> import_item(const QueryExport& new_item,
                                                        std::optional<ConflictDecision> decision,
                                                        const ConnectionMap& connection_map);

}  // namespace vexa::models::query
