#pragma once
// The Trino client behind the reader's seam (mypolars DatabaseConnection and Cursor): the
// coordinator's REST statement protocol over the service's HTTP client (net/http_client.hpp). A
// cursor POSTs the statement to /v1/statement with the user, catalog and schema headers, then
// follows each answer's `nextUri` until the query ends, reading the `columns` and the `data` of
// every page; rows come off the coordinator only as the reader asks for them. A reader that stops
// early DELETEs the `nextUri` it still holds, so the coordinator cancels the query. Values are
// decoded by the columns' type signatures (decode_trino_value).
//
// HTTPS is used on port 443 and plain HTTP on any other port; TLS peers are always verified.
// Basic credentials go only over HTTPS. Every request has a connect time-out and a bounded total
// wait, and every answer's size is bounded.
//
// A connection and its cursors belong to one thread at a time; cursors share nothing with each
// other but the connection's settings.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/batch_builder.hpp"
#include "mypolars.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {

//! A failure of the protocol: the coordinator cannot be reached or answers with an HTTP error
//! ("error 401: Unauthorized"), a wait runs out, an answer is no statement document.
class TrinoConnectionError : public util::Error {
  public:
    using Error::Error;
};

//! An error the coordinator reports for a query (its `error` member). The text shows the error's
//! kind, name and message as the coordinator's clients print them:
//! TrinoUserError(type=USER_ERROR, name=SYNTAX_ERROR, message="...", query_id=...).
class TrinoQueryError : public util::Error {
  public:
    TrinoQueryError(std::string error_type, std::string error_name, std::string message,
                    std::string query_id,
                    std::source_location where = std::source_location::current());
    [[nodiscard]] const std::string& error_type() const { return error_type_; }
    [[nodiscard]] const std::string& error_name() const { return error_name_; }
    [[nodiscard]] const std::string& message() const { return message_; }

  private:
    std::string error_type_;
    std::string error_name_;
    std::string message_;
};

//! Where and as whom the statements run.
struct TrinoLogin {
    std::string host;
    std::int64_t port = 8080;
    std::optional<std::string> catalog;
    std::optional<std::string> schema;
    std::optional<std::string> user;
    //! Sent as HTTP basic authentication; refused over plain HTTP.
    std::optional<std::string> password;
    //! Seconds to reach the coordinator.
    long connect_timeout = 10;
    //! Seconds one request may take from start to the last byte of its answer.
    long request_timeout = 30;
    //! Answers 502, 503 and 504 are tried again this many times, waiting 100 ms, then twice as
    //! long each time.
    int retries = 3;
    //! The largest answer read, in bytes.
    std::size_t max_answer = 64u << 20;
};

//! "https" for port 443, else "http".
[[nodiscard]] std::string_view trino_scheme(std::int64_t port);

//! A session of the coordinator: the settings with which each cursor talks to it.
class TrinoConnection final : public mypolars::DatabaseConnection {
  public:
    //! Throws util::ValueError "cannot use authentication with HTTP" when a password is given
    //! for a plain HTTP port. Contacts nothing.
    explicit TrinoConnection(TrinoLogin login);
    std::unique_ptr<mypolars::Cursor> cursor() override;
    [[nodiscard]] const TrinoLogin& login() const { return login_; }
    [[nodiscard]] std::string_view scheme() const { return trino_scheme(login_.port); }

  private:
    TrinoLogin login_;
};

//! A column type as its type signature describes it ("bigint", "decimal(10,2)",
//! "array(varchar)", "row(a integer, b varchar)", "timestamp(3) with time zone").
struct TrinoType {
    enum class Kind {
        integer,
        floating,
        decimal,
        text,
        boolean,
        date,
        time,
        time_tz,
        timestamp,
        timestamp_tz,
        interval_day,
        interval_month,
        uuid,
        varbinary,
        json,
        array,
        map,
        row,
        other,
    };
    Kind kind = Kind::other;
    //! The element type of an array, the key and value types of a map, the fields of a row (the
    //! field names of a row; empty names elsewhere).
    std::vector<std::pair<std::string, TrinoType>> children;
};

//! The type of the signature `signature`; names it does not know give Kind::other.
[[nodiscard]] TrinoType parse_trino_type(std::string_view signature);

//! Appends the value `json` of a column of type `type` to the current row of `builder`:
//! integers, real and double (also their texts "NaN", "Infinity", "-Infinity"), decimals
//! exactly, texts, booleans, dates, times, timestamps (naive, or aware with a numeric offset or
//! UTC; with a named zone the value stays a text), a time with time zone as its text, intervals
//! as spans of time, uuids, varbinary from base64 as bytes, json as its text, arrays as lists,
//! maps as mappings (keyed by text when the keys are texts) and rows as mappings of their
//! fields; null as none. A value that does not read as its type goes in as it came.
void decode_trino_value(data::BatchBuilder& builder, const TrinoType& type,
                        const nlohmann::json& json);

}  // namespace vexa::sqlengines
