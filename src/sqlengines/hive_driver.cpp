/*
 * Speaks HiveServer2's Thrift protocol and turns its column-wise answers into rows of a
 * BatchBuilder. connect_hive() builds a Session, which connects, logs in and opens the remote
 * session; cursors made from the connection run one statement at a time and fetch its result in
 * blocks. Connection and cursors share the Session through shared_ptr, so the remote session ends
 * when the last of them lets go. They also share its broken flag: once guarded() sets it, the
 * closing calls are skipped. Error statuses go through check() instead and leave the connection
 * usable.
 */
#include "sqlengines/hive_driver.hpp"

#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <span>
#include <utility>

#include "data/value.hpp"
#include "sqlengines/hive/TCLIService.h"
#include "util/datetime.hpp"

namespace vexa::sqlengines {

namespace tcli = vexa::hive::tcli;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace {

// The most elements of one list or map, and of one text, that the protocol reads: a fetch holds
// fetch_rows values per column, a result some thousands of columns.
constexpr std::int32_t k_container_limit = 1 << 17;

// The call `what` with Thrift's failures as HiveErrors that say what happened. A failure of the
// connection itself (not an error status) sets `broken`: nothing more is sent on it.
template <class F>
auto guarded(std::string_view what, bool& broken, F&& call) {
    try {
        return call();
    } catch (const HiveError&) {
        // A HiveError raised inside the call keeps its own text but still marks the connection
        // broken. check() is therefore called outside guarded(), where a refused statement does
        // not spoil the session.
        broken = true;
        throw;
    } catch (const TTransportException& error) {
        // The transport and protocol exceptions derive from TException, so their handlers must
        // stand before the general one or their specific messages would be lost.
        broken = true;
        if (error.getType() == TTransportException::TIMED_OUT)
            throw HiveError("the Hive server did not answer " + std::string(what) + " in time");
        throw HiveError("the Hive server's connection failed during " + std::string(what) + ": " +
                        error.what());
    } catch (const apache::thrift::protocol::TProtocolException& error) {
        broken = true;
        throw HiveError("the Hive server's answer to " + std::string(what) +
                        " breaks the protocol: " + error.what());
    } catch (const apache::thrift::TException& error) {
        broken = true;
        throw HiveError("the Hive server failed " + std::string(what) + ": " + error.what());
    }
}

// An error status of a call: the server's message, as its clients show it.
void check(const tcli::TStatus& status) {
    if (status.statusCode == tcli::TStatusCode::SUCCESS_STATUS ||
        status.statusCode == tcli::TStatusCode::SUCCESS_WITH_INFO_STATUS)
        return;
    std::string message = status.errorMessage;
    if (message.empty())
        message = "the Hive server answered with status " +
                  std::to_string(static_cast<int>(status.statusCode));
    throw HiveError(message);
}

// Cuts a fraction to six digits without rounding. For "2024-01-02 03:04:05.123456789" the dot is
// at index 19 and the size is 29; 10 is more than 7, so the first 26 characters stay, ending in
// ".123456". Text with no dot or with six digits or fewer comes back unchanged.
std::string trimmed_fraction(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || text.size() - dot <= 7) return std::string(text);
    return std::string(text.substr(0, dot + 7));
}

// What a fetched column holds, by the column's type and the form the server sent.
void append_string(data::BatchBuilder& builder, tcli::TTypeId::type type, const std::string& text) {
    // A value that does not parse as its column's type leaves the switch and is stored as plain
    // text, so no data is lost and the fetch goes on. One column can therefore hold both dates and
    // strings.
    switch (type) {
        case tcli::TTypeId::DECIMAL_TYPE:
            if (const data::DecimalText value = data::parse_decimal_text(text); value.fits) {
                builder.decimal(value.unscaled, value.scale);
                return;
            }
            break;
        case tcli::TTypeId::TIMESTAMP_TYPE:
            // A timestamp that carries a UTC offset is not stored as a datetime; it stays text,
            // offset included.
            if (const auto value = util::parse_datetime(trimmed_fraction(text));
                value && !value.value->utc_offset) {
                builder.datetime(*value.value);
                return;
            }
            break;
        case tcli::TTypeId::DATE_TYPE:
            if (const auto value = util::parse_date(text)) {
                builder.date(*value.value);
                return;
            }
            break;
        case tcli::TTypeId::NULL_TYPE:
            builder.null();
            return;
        case tcli::TTypeId::BINARY_TYPE:
            builder.bytes(std::as_bytes(std::span(text.data(), text.size())));
            return;
        default:
            break;
    }
    builder.string(text);
}

// The null bitmap holds one bit per row, lowest bit first: row 10 is bit 2 of byte 1. Rows beyond
// the end of the bitmap count as not null, so a server may send a short or empty one.
bool is_null(const std::string& nulls, std::size_t row) {
    const std::size_t byte = row / 8;
    return byte < nulls.size() && (static_cast<unsigned char>(nulls[byte]) >> (row % 8) & 1) != 0;
}

// The number of values of the column, whichever form it came in.
std::size_t column_size(const tcli::TColumn& column) {
    // The forms are tested in the same order as in append_cell(). If the two orders differed, the
    // length checked here could belong to another list than the one append_cell() indexes.
    if (column.__isset.boolVal) return column.boolVal.values.size();
    if (column.__isset.byteVal) return column.byteVal.values.size();
    if (column.__isset.i16Val) return column.i16Val.values.size();
    if (column.__isset.i32Val) return column.i32Val.values.size();
    if (column.__isset.i64Val) return column.i64Val.values.size();
    if (column.__isset.doubleVal) return column.doubleVal.values.size();
    if (column.__isset.stringVal) return column.stringVal.values.size();
    if (column.__isset.binaryVal) return column.binaryVal.values.size();
    return 0;
}

void append_cell(data::BatchBuilder& builder, tcli::TTypeId::type type, const tcli::TColumn& column,
                 std::size_t row) {
    // Picks the null or the value for one cell. The index into values is not checked here:
    // fetch_more() has already verified that each column is as long as the block, and fetch()
    // keeps the row below that length.
    auto put = [&](const auto& values, const std::string& nulls, auto&& append) {
        if (is_null(nulls, row)) {
            builder.null();
        } else {
            append(values[row]);
        }
    };
    if (column.__isset.boolVal) {
        put(column.boolVal.values, column.boolVal.nulls, [&](bool v) { builder.boolean(v); });
    } else if (column.__isset.byteVal) {
        // Integers of each width are widened to int64, so the builder sees one integer kind.
        put(column.byteVal.values, column.byteVal.nulls, [&](std::int8_t v) { builder.int64(v); });
    } else if (column.__isset.i16Val) {
        put(column.i16Val.values, column.i16Val.nulls, [&](std::int16_t v) { builder.int64(v); });
    } else if (column.__isset.i32Val) {
        put(column.i32Val.values, column.i32Val.nulls, [&](std::int32_t v) { builder.int64(v); });
    } else if (column.__isset.i64Val) {
        put(column.i64Val.values, column.i64Val.nulls, [&](std::int64_t v) { builder.int64(v); });
    } else if (column.__isset.doubleVal) {
        put(column.doubleVal.values, column.doubleVal.nulls, [&](double v) { builder.float64(v); });
    } else if (column.__isset.stringVal) {
        put(column.stringVal.values, column.stringVal.nulls,
            [&](const std::string& v) { append_string(builder, type, v); });
    } else if (column.__isset.binaryVal) {
        put(column.binaryVal.values, column.binaryVal.nulls, [&](const std::string& v) {
            builder.bytes(std::as_bytes(std::span(v.data(), v.size())));
        });
    } else {
        builder.null();
    }
}

}  // namespace

// One logged-in connection with its remote session. The constructor either finishes the whole
// handshake or throws; in that case the destructor does not run, no CloseSession is sent, and the
// socket closes as its member is destroyed.
class HiveConnection::Session {
  public:
    explicit Session(const HiveLogin& login)
        : login_(login),
          socket_(std::make_shared<TSocket>(login.host, static_cast<int>(login.port))),
          transport_(std::make_shared<SaslDataTransport>(socket_, login.max_frame)),
          protocol_(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
              transport_, static_cast<std::int32_t>(login.max_frame), k_container_limit, true,
              true)),
          client_(protocol_) {
        // Thrift takes milliseconds: a connect_timeout of 15 becomes 15000. The limit applies to
        // each socket operation of the handshake, not to the handshake as a whole.
        const int wait = login.connect_timeout * 1000;
        socket_->setConnTimeout(wait);
        socket_->setRecvTimeout(wait);
        socket_->setSendTimeout(wait);
        guarded("the connect", broken, [&] { socket_->open(); });
        // The login exchange uses the bare socket and must finish before client_ is used, since
        // the Thrift calls travel through the SASL transport on that same socket.
        guarded("the login", broken, [&] {
            sasl_plain_login(*socket_, login.user.value_or(""), login.password.value_or(""));
        });
        tcli::TOpenSessionReq request;
        // Protocol version 6 brought results in column form, the only form fetch_more() accepts.
        request.client_protocol = tcli::TProtocolVersion::HIVE_CLI_SERVICE_PROTOCOL_V6;
        // The setters also mark an optional Thrift field as present; a plain assignment would
        // leave it out of the message.
        if (login.user) request.__set_username(*login.user);
        if (login.password) request.__set_password(*login.password);
        // The database goes with the session's settings, never into a statement.
        if (login.database) request.__set_configuration({{"use:database", *login.database}});
        tcli::TOpenSessionResp response;
        guarded("OpenSession", broken, [&] { client_.OpenSession(response, request); });
        check(response.status);
        if (!response.__isset.sessionHandle) throw HiveError("the Hive server opened no session");
        handle_ = response.sessionHandle;
        // The longer limit starts only after the handshake. Statements run synchronously, so one
        // answer may take as long as the query itself.
        socket_->setRecvTimeout(login.read_timeout * 1000);
        socket_->setSendTimeout(login.read_timeout * 1000);
    }
    ~Session() {
        // A session that cannot be closed ends with its connection; nothing to report then. The
        // close waits no longer than a connect would, and not at all on a broken connection.
        try {
            // The throw only jumps to the handler below, past the closing call. Nothing may escape
            // a destructor, or the program would terminate.
            if (broken) throw HiveError("broken");
            socket_->setRecvTimeout(login_.connect_timeout * 1000);
            tcli::TCloseSessionReq request;
            request.sessionHandle = handle_;
            tcli::TCloseSessionResp response;
            client_.CloseSession(response, request);
        } catch (const std::exception&) {
        }
        // A separate try block, so the socket is closed even when CloseSession failed.
        try {
            socket_->close();
        } catch (const std::exception&) {
        }
    }
    // A copy would send CloseSession twice for one handle.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] tcli::TCLIServiceClient& client() { return client_; }
    [[nodiscard]] const tcli::TSessionHandle& handle() const { return handle_; }
    [[nodiscard]] const HiveLogin& login() const { return login_; }
    //! The connection failed (not a call's error status): nothing more is sent on it.
    bool broken = false;

  private:
    // A copy of the caller's login, because cursors read fetch_rows from it long after
    // connect_hive() has returned. The members below must keep their order: each of transport_,
    // protocol_ and client_ is built from the one before it.
    const HiveLogin login_;
    std::shared_ptr<TSocket> socket_;
    std::shared_ptr<SaslDataTransport> transport_;
    std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> protocol_;
    tcli::TCLIServiceClient client_;
    tcli::TSessionHandle handle_;
};

namespace {

// Runs one statement at a time and hands out its rows from a buffered block of columns. execute()
// fills operation_, types_ and description_; fetch() reads the row at position_ and calls
// fetch_more() once the block is used up. Holding session_ keeps the connection open even after
// HiveConnection::close().
class HiveCursor final : public database_reader::Cursor {
  public:
    explicit HiveCursor(std::shared_ptr<HiveConnection::Session> session)
        : session_(std::move(session)) {}
    ~HiveCursor() override { close(); }
    HiveCursor(const HiveCursor&) = delete;
    HiveCursor& operator=(const HiveCursor&) = delete;

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        // This test comes before close(), so a refused call leaves the previous result readable.
        if (!parameters.is_null())
            throw util::ValueError("the Hive driver takes no query parameters");
        // Ends the previous operation and empties types_, to which the loop below only appends.
        close();
        tcli::TExecuteStatementReq request;
        request.sessionHandle = session_->handle();
        request.statement = std::string(query);
        // With a synchronous run the answer arrives when the statement has finished, so the
        // metadata and rows can be requested at once, without polling.
        request.__set_runAsync(false);
        tcli::TExecuteStatementResp response;
        guarded("ExecuteStatement", session_->broken,
                [&] { session_->client().ExecuteStatement(response, request); });
        check(response.status);
        if (!response.__isset.operationHandle)
            throw HiveError("the Hive server answered the statement without an operation");
        // The handle is stored before anything else can fail, so close() can release the operation
        // on the server even if the metadata call throws.
        operation_ = response.operationHandle;
        // Without a result set description_ stays empty and exhausted_ stays true from close(), so
        // fetch() returns 0 rows.
        if (!operation_->hasResultSet) return;

        tcli::TGetResultSetMetadataReq meta_request;
        meta_request.operationHandle = *operation_;
        tcli::TGetResultSetMetadataResp meta;
        guarded("GetResultSetMetadata", session_->broken,
                [&] { session_->client().GetResultSetMetadata(meta, meta_request); });
        check(meta.status);
        std::vector<database_reader::ColumnDescription> description;
        for (const tcli::TColumnDesc& column : meta.schema.columns) {
            // Columns whose first type entry is not primitive keep the string type, and their text
            // is passed on as it came.
            tcli::TTypeId::type type = tcli::TTypeId::STRING_TYPE;
            if (!column.typeDesc.types.empty() &&
                column.typeDesc.types.front().__isset.primitiveEntry)
                type = column.typeDesc.types.front().primitiveEntry.type;
            types_.push_back(type);
            description.push_back(
                {column.columnName,
                 {static_cast<int>(type), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}});
        }
        // Set last: if an earlier step throws, description_ is still empty and fetch() asks the
        // server for nothing.
        description_ = std::move(description);
        exhausted_ = false;
    }

    std::optional<std::vector<database_reader::ColumnDescription>> description() override {
        return description_;
    }

    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        // With blocks of 1000 rows and max_rows 1500, the loop takes the whole first block and 500
        // rows of the second; position_ stays at 500 for the next call. A count below max_rows
        // means that the result has ended.
        while (rows < max_rows) {
            if (position_ >= buffered_) {
                if (exhausted_ || !description_) break;
                fetch_more();
                // Goes back to the test, because the new block may be empty; exhausted_ is then
                // set and the loop stops.
                continue;
            }
            for (std::size_t i = 0; i < types_.size(); ++i)
                append_cell(builder, types_[i], columns_[i], position_);
            builder.end_row();
            ++position_;
            ++rows;
        }
        return rows;
    }

    void close() override {
        // On a broken connection only the local state is cleared. Calling close() again is
        // harmless, since operation_ is empty by then.
        if (operation_ && !session_->broken) {
            try {
                tcli::TCloseOperationReq request;
                request.operationHandle = *operation_;
                tcli::TCloseOperationResp response;
                session_->client().CloseOperation(response, request);
            } catch (const std::exception&) {
                // The session's end closes what is left of the operation.
            }
        }
        operation_.reset();
        description_.reset();
        types_.clear();
        columns_.clear();
        // Together with exhausted_ this makes a fetch() after close() return 0 without a call to
        // the server.
        buffered_ = position_ = 0;
        exhausted_ = true;
    }

  private:
    // One FetchResults in column form. Servers differ in whether hasMoreRows is reliable, so
    // the result ends with the first fetch that brings no rows.
    void fetch_more() {
        tcli::TFetchResultsReq request;
        request.operationHandle = *operation_;
        request.orientation = tcli::TFetchOrientation::FETCH_NEXT;
        // This is an upper limit; a shorter block does not end the result.
        request.maxRows = session_->login().fetch_rows;
        tcli::TFetchResultsResp response;
        guarded("FetchResults", session_->broken,
                [&] { session_->client().FetchResults(response, request); });
        check(response.status);
        columns_ = std::move(response.results.columns);
        position_ = 0;
        // The block counts as empty until the checks below have passed. If one throws, fetch()
        // cannot read rows from columns that do not fit together.
        buffered_ = 0;
        if (!response.results.__isset.columns) {
            if (!response.results.rows.empty())
                throw HiveError("the Hive server answered in row form, not in column form");
            exhausted_ = true;
            return;
        }
        // fetch() walks types_ and indexes columns_ with the same number, so the two must be
        // equally long.
        if (columns_.size() != types_.size())
            throw HiveError("the Hive server sent " + std::to_string(columns_.size()) +
                            " columns for a result of " + std::to_string(types_.size()));
        // The first column sets the length that the others must match. With lengths 3 and 2,
        // reading row 2 of the second column would run past its end, so such a block is refused.
        const std::size_t size = columns_.empty() ? 0 : column_size(columns_.front());
        for (const tcli::TColumn& column : columns_) {
            if (column_size(column) != size)
                throw HiveError("the Hive server sent columns of different lengths");
        }
        buffered_ = size;
        if (size == 0) exhausted_ = true;
    }

    std::shared_ptr<HiveConnection::Session> session_;
    std::optional<tcli::TOperationHandle> operation_;
    std::optional<std::vector<database_reader::ColumnDescription>> description_;
    std::vector<tcli::TTypeId::type> types_;
    std::vector<tcli::TColumn> columns_;
    std::size_t buffered_ = 0;
    std::size_t position_ = 0;
    bool exhausted_ = true;
};

}  // namespace

HiveConnection::HiveConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
HiveConnection::~HiveConnection() = default;

std::unique_ptr<database_reader::Cursor> HiveConnection::cursor() {
    // session_ is empty after close(); cursors made earlier hold their own share and go on
    // working.
    if (!session_) throw util::ValueError("Hive connection is closed");
    return std::make_unique<HiveCursor>(session_);
}

// Gives up only this object's share. CloseSession is sent here if no cursor is left, otherwise
// when the last cursor is destroyed.
void HiveConnection::close() { session_.reset(); }

std::shared_ptr<HiveConnection> connect_hive(const HiveLogin& login) {
    // The Session constructor does all the network work, so its errors reach the caller before a
    // HiveConnection exists.
    return std::make_shared<HiveConnection>(std::make_shared<HiveConnection::Session>(login));
}

}  // namespace vexa::sqlengines
