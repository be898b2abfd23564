#pragma once
// The operations on saved SQL queries (models.query): the cached column list; the run of a saved
// query behind the access gate (the role check, else a valid signature) with its user variables
// substituted and an optional common filter; the signing of query records; and the saved queries'
// member of the catalogue interchange. The records are in models/saved_query.hpp, the state tables
// `queries` and `fields` belong to catalogue/query_store.hpp.
//
// Signatures chain two ECDSA P-256 signatures: the organisation's key signs the author's public
// key (author_sign over author_pub), the author's key signs the query text directly followed by
// the author stamp (query_sign over query + author). Other installations of the organisation
// verify the same payloads.
//
// Everything here is stateless: every call opens its own state-database connections (or uses
// the one it is given) and builds its own engine objects, so any thread may call it. Runs are
// synchronous on the calling thread; a query-backed variable runs its query inside the caller's
// substitution (catalogue/user_var.hpp), bounded there.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reporting.hpp"
#include "data/batch_stream.hpp"
#include "models/connection.hpp"
#include "models/export_format.hpp"
#include "models/interchange.hpp"
#include "models/saved_query.hpp"
#include "sql/dialect.hpp"

namespace vexa::core {
class Connection;
}

namespace vexa::catalogue::query {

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

//! Loads the connection of the saved query `query`, applies the access gate and substitutes the
//! variables (as string literals of the connection's dialect). Throws the state database's
//! errors, what building the engine object throws and what the substitution throws.
[[nodiscard]] Prepared prepare_exec(const models::Query& query);
//! prepare_exec of the saved query `query_id` ("Query not found" without one). Throws
//! util::ValidationError for a row that is no saved query (catalogue/query_store.hpp).
[[nodiscard]] Prepared prepare_exec(std::int64_t query_id);

//! Whether the saved query `query` may run on `connection`: the role check for the connection's
//! kind, else a valid signature of its stored row (read only then). Throws what check_signature
//! throws.
[[nodiscard]] bool passes_access_gate(const models::Query& query,
                                      const core::Connection& connection);

//! The result of exec: the engine's lazy result and the engine object that produces it, or
//! the error text. The caller reads `stream` to the end while it holds `connection`, then closes
//! the connection.
struct ExecResult {
    std::shared_ptr<core::Connection> connection;
    std::unique_ptr<data::BatchStream> stream;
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

//! Writes the run's result to the file `target` in `format` (catalogue::do_export), then closes
//! the run's engine, also when writing fails (EngineCloser). Throws what do_export throws.
void export_result(ExecResult result, const std::string& target, models::ExportFormat format);

//! `text` wrapped in the common filters for `dialect`: "SELECT * FROM (<text>) as sub WHERE "
//! and one condition per filter joined by " AND " (the quoted column, "=" for keep_one or "<>"
//! for remove_one, and the value as a string literal of the dialect or a plain number). No
//! filter leaves the text as it is.
[[nodiscard]] std::string apply_common_filter(std::string text,
                                              const std::vector<models::CommonFilter>& filters,
                                              sql::Dialect dialect);

//! Prepares and runs the query through its connection into a Reporter (the filter first, then
//! `limit`, none or 0: no limit), recording its columns under the query id when its rows are
//! read. A refused run gives a Reporter without a stream whose error is the reason (logged at
//! error level); a failure of the run itself travels in the Reporter too. Throws what
//! prepare_exec throws.
[[nodiscard]] core::Reporter execute_query(
    std::int64_t query_id, std::optional<std::int64_t> limit,
    const std::vector<models::CommonFilter>& common_filter = {});
//! The same for the saved query `query`, already read.
[[nodiscard]] core::Reporter execute_query(
    const models::Query& query, std::optional<std::int64_t> limit,
    const std::vector<models::CommonFilter>& common_filter = {});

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
[[nodiscard]] std::optional<models::QueryExport> get_export(const std::string& query_key,
                                                            models::ExportUses& uses);

//! Imports one saved query by its key (models/interchange.hpp tells the protocol): a new one is
//! stored with every field of the record, on the connection `connection_map` holds under its
//! connection_key, and answered with decision undecided and the warning wrong_signature when it
//! carries a query_sign that does not verify (it stays stored); a stored one is compared by
//! name and by text, and replace or merge write name, query, author, author_pub, author_sign
//! and query_sign (description and connection stay, no signature check). Throws util::KeyError
//! for a connection_key the map lacks, sqlite::IntegrityError for a name another query has, and
//! what check_signature throws.
[[nodiscard]] std::optional<models::ImportConflict> import_item(
    const models::QueryExport& new_item, std::optional<models::ConflictDecision> decision,
    const models::ConnectionMap& connection_map);

}  // namespace vexa::catalogue::query
