// The Hive engine against a fake HiveServer2 on loopback: the server side of the same Thrift
// interface (generated from our IDL by the Thrift compiler) behind the SASL PLAIN negotiation and
// framing, with a login that is refused, a result over several fetches in column form, an error
// status, a silent server and answers whose frames are broken.
#include "sqlengines/hive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sqlengines/engine_checks.hpp"
#include "sqlengines/hive/TCLIService.h"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
namespace tcli = vexa::hive::tcli;
namespace transport = apache::thrift::transport;

// Has to stay a multiple of k_fetch_rows: the fetch count check divides 250'000 by 10'000 to get
// 25 full fetches and adds one, so a remainder would drop the last, partly filled fetch from the
// sum.
constexpr int k_big_rows = 250'000;
// The number of rows the client is expected to ask for per fetch. The fake does not use it; it
// obeys maxRows of the request, so the constant only serves the fetch count check.
constexpr int k_fetch_rows = 10'000;

//! How the fake breaks the frame of its next answer on this thread.
enum class Sabotage { none, huge_length, truncated };
// One thread serves one connection, and the processor calls the handler and writes its answer on
// that same thread. The flag set in ExecuteStatement therefore reaches the write of that very
// answer and cannot break another connection.
thread_local Sabotage t_sabotage = Sabotage::none;

//! Passes bytes through to the socket, except that a sabotaged answer gets a frame length far
//! beyond any limit, or a length of 1000 followed by 10 bytes and the end of the connection.
class BreakingTransport : public transport::TVirtualTransport<BreakingTransport> {
  public:
    explicit BreakingTransport(std::shared_ptr<transport::TTransport> inner)
        : inner_(std::move(inner)) {}
    bool isOpen() const override { return inner_->isOpen(); }
    void close() override { inner_->close(); }
    uint32_t read(uint8_t* buffer, uint32_t length) { return inner_->read(buffer, length); }
    // Expects the buffer to begin with the four-byte frame length, which is why the transport sits
    // below the framing. A buffer too short for the chosen sabotage goes out unchanged.
    void write(const uint8_t* buffer, uint32_t length) {
        std::string bytes(reinterpret_cast<const char*>(buffer), length);
        if (t_sabotage == Sabotage::huge_length && bytes.size() >= 4) {
            // The bytes are 0x7FFFFFF0 in big-endian order, which is 2147483632, the number the
            // test of broken answers looks for in the error text. The payload behind the length
            // stays as it was.
            bytes.replace(0, 4, "\x7F\xFF\xFF\xF0");
        } else if (t_sabotage == Sabotage::truncated && bytes.size() >= 14) {
            // The length 4 is passed because the literal begins with NUL bytes and would otherwise
            // make an empty string. 0x03E8 is 1000, so the reader is promised 1000 bytes and gets
            // the first 10 of the real payload; 4 + 10 explains the minimum of 14.
            bytes = std::string("\x00\x00\x03\xE8", 4) + bytes.substr(4, 10);
        }
        inner_->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<uint32_t>(bytes.size()));
    }
    // The order matters: the bytes are pushed out first, then the connection is closed, so that
    // the client meets the end of the stream instead of waiting for the other 990 bytes. Clearing
    // the flag last limits the sabotage to one answer.
    void flush() override {
        inner_->flush();
        if (t_sabotage == Sabotage::truncated) inner_->close();
        t_sabotage = Sabotage::none;
    }

  private:
    std::shared_ptr<transport::TTransport> inner_;
};

tcli::TStatus ok() {
    tcli::TStatus status;
    status.statusCode = tcli::TStatusCode::SUCCESS_STATUS;
    return status;
}

// The __set_ methods also raise the presence flag of a field. Thrift leaves out an optional field
// whose flag is down, so plain assignments here could lose the message on the way to the client.
tcli::TStatus error_status(std::string message) {
    tcli::TStatus status;
    status.statusCode = tcli::TStatusCode::ERROR_STATUS;
    status.__set_sqlState("42000");
    status.__set_errorCode(10001);
    status.__set_errorMessage(std::move(message));
    return status;
}

// Describes every type as one primitive entry, decimals and arrays too, without precision or
// element type. Callers count positions from 1.
tcli::TColumnDesc column(std::string name, tcli::TTypeId::type type, int position) {
    tcli::TPrimitiveTypeEntry primitive;
    primitive.type = type;
    tcli::TTypeEntry entry;
    entry.__set_primitiveEntry(primitive);
    tcli::TColumnDesc desc;
    desc.columnName = std::move(name);
    desc.typeDesc.types.push_back(entry);
    desc.position = position;
    return desc;
}

//! The bits of rows that are null (least significant first).
std::string nulls(const std::vector<bool>& is_null) {
    // Rounds up to whole bytes: 2 rows take one byte, 9 rows take two, and no rows give an empty
    // string.
    std::string bits((is_null.size() + 7) / 8, '\0');
    // Row i is bit i % 8 of byte i / 8, so {false, true} becomes the single byte 0x02.
    for (std::size_t i = 0; i < is_null.size(); ++i)
        if (is_null[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | 1 << (i % 8));
    return bits;
}

//! The fake server's answers. One operation per statement; its rows are made as they are
//! fetched.
class FakeHive : public tcli::TCLIServiceIf {
  public:
    // Keeps what the latest login sent, overwriting the one before, so a test must look at it
    // before it opens another session. The lock is needed because all connection threads share
    // this handler and the test thread reads the same fields.
    void OpenSession(tcli::TOpenSessionResp& out, const tcli::TOpenSessionReq& req) override {
        std::scoped_lock lock(mutex_);
        configuration_ = req.configuration;
        username_ = req.username;
        out.status = ok();
        // Echoes the version the client asked for, so the negotiation ends on the client's own
        // choice.
        out.serverProtocolVersion = req.client_protocol;
        out.sessionHandle.sessionId.guid = "session-guid-0001";
        out.sessionHandle.sessionId.secret = "secret";
        // The handle is filled in place, which leaves its presence flag down; without this line an
        // optional handle would not be sent.
        out.__isset.sessionHandle = true;
    }
    void CloseSession(tcli::TCloseSessionResp& out, const tcli::TCloseSessionReq&) override {
        ++closed_sessions_;
        out.status = ok();
    }
    // Words inside the statement choose the behaviour: an error status, a delay or a broken frame.
    // A statement is recorded before any of that, so refused ones are in the list as well.
    void ExecuteStatement(tcli::TExecuteStatementResp& out,
                          const tcli::TExecuteStatementReq& req) override {
        {
            // The lock ends with this small block, so the two-second sleep below does not hold up
            // other connections or a test reading the statements.
            std::scoped_lock lock(mutex_);
            statements_.push_back(req.statement);
        }
        const std::string& sql = req.statement;
        // A refusal is an ordinary, well-formed answer with an error status and no operation
        // handle, so the connection stays usable.
        if (sql.find("nope") != std::string::npos) {
            out.status = error_status(
                "Error while compiling statement: FAILED: SemanticException [Error 10001]: Line "
                "1:14 Table not found 'nope'");
            return;
        }
        // Twice the read timeout of one second that the timeout test sets. That test also demands
        // an end within 1900 ms, so a shorter sleep here would let it pass on a late answer.
        if (sql.find("slow") != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        // Only arms the sabotage; the damage is done when the processor writes the answer to this
        // call after the handler has returned.
        if (sql.find("huge_frame") != std::string::npos) t_sabotage = Sabotage::huge_length;
        if (sql.find("cut_frame") != std::string::npos) t_sabotage = Sabotage::truncated;
        out.status = ok();
        // The statement text itself serves as the operation's id. The later metadata and fetch
        // calls get it back in their handle and choose their answer by the same words, with no
        // table of operations.
        out.operationHandle.operationId.guid = sql;
        out.operationHandle.operationType = tcli::TOperationType::EXECUTE_STATEMENT;
        // rfind with position 0 tests for a prefix, so a statement starting with SET has no
        // result, while one that merely contains SET does. The test is case-sensitive.
        out.operationHandle.hasResultSet = sql.rfind("SET", 0) != 0;
        out.__isset.operationHandle = true;
        // Running the same text again starts its rows from the first, because the counter belongs
        // to the text and not to a single execution.
        fetched_[sql] = 0;
    }
    void CloseOperation(tcli::TCloseOperationResp& out, const tcli::TCloseOperationReq&) override {
        ++closed_operations_;
        out.status = ok();
    }
    // The branches have to follow the same order and words as those of FetchResults; otherwise a
    // statement would get the schema of one result and the columns of another.
    void GetResultSetMetadata(tcli::TGetResultSetMetadataResp& out,
                              const tcli::TGetResultSetMetadataReq& req) override {
        out.status = ok();
        out.__isset.schema = true;
        const std::string& sql = req.operationHandle.operationId.guid;
        using T = tcli::TTypeId;
        if (sql.find("types") != std::string::npos) {
            // The order is shared with the c[0] to c[11] filled in FetchResults and with the
            // expected lists of ValuesOfEachColumnType, which all go by index. A new type has to
            // be added in all of these places.
            out.schema.columns = {
                column("b", T::BOOLEAN_TYPE, 1),   column("t", T::TINYINT_TYPE, 2),
                column("s", T::SMALLINT_TYPE, 3),  column("i", T::INT_TYPE, 4),
                column("l", T::BIGINT_TYPE, 5),    column("d", T::DOUBLE_TYPE, 6),
                column("str", T::STRING_TYPE, 7),  column("ts", T::TIMESTAMP_TYPE, 8),
                column("day", T::DATE_TYPE, 9),    column("dec", T::DECIMAL_TYPE, 10),
                column("bin", T::BINARY_TYPE, 11), column("arr", T::ARRAY_TYPE, 12)};
        } else if (sql.rfind("SHOW TABLES", 0) == 0) {
            out.schema.columns = {column("tab_name", T::STRING_TYPE, 1)};
        } else {
            // Matches the three columns of make_rows. The amount is declared decimal but travels
            // as text, such as "3.25", so the client has to convert it by the schema.
            out.schema.columns = {column("n", T::BIGINT_TYPE, 1),
                                  column("label", T::STRING_TYPE, 2),
                                  column("amount", T::DECIMAL_TYPE, 3)};
        }
    }
    // Each call is answered from the statement text and its counter alone. The counter has two
    // meanings: for "types" and SHOW TABLES it counts fetches, for the numbered rows it is the
    // index of the next row.
    void FetchResults(tcli::TFetchResultsResp& out, const tcli::TFetchResultsReq& req) override {
        const std::string& sql = req.operationHandle.operationId.guid;
        ++fetches_;
        out.status = ok();
        out.__isset.results = true;
        out.results.__isset.columns = true;
        // A reference into the map, so the increments and the assignment below are remembered for
        // the next fetch. A text not seen before starts at zero.
        int& done = fetched_[sql];
        if (sql.find("types") != std::string::npos) {
            // The first fetch finds zero and goes on to hand out the rows; each later one gets
            // twelve columns without values, which tells the client that the result has ended.
            if (done++ > 0) return fetch_empty(out, 12);
            out.results.columns.resize(12);
            auto& c = out.results.columns;
            // One mask, the byte 0x02, for all twelve columns: the first row has a value and the
            // second is null. The value lists still need an entry for the null row, hence the 0,
            // false or "" in second place.
            const std::string two_rows = nulls({false, true});
            // A column can hold any one of the typed lists, and the setter marks which one is
            // present. It has to be called before the list is filled, since it replaces the whole
            // member.
            c[0].__set_boolVal(tcli::TBoolColumn());
            c[0].boolVal.values = {true, false};
            c[0].boolVal.nulls = two_rows;
            c[1].__set_byteVal(tcli::TByteColumn());
            c[1].byteVal.values = {-8, 0};
            c[1].byteVal.nulls = two_rows;
            c[2].__set_i16Val(tcli::TI16Column());
            c[2].i16Val.values = {-300, 0};
            c[2].i16Val.nulls = two_rows;
            c[3].__set_i32Val(tcli::TI32Column());
            c[3].i32Val.values = {70000, 0};
            c[3].i32Val.nulls = two_rows;
            c[4].__set_i64Val(tcli::TI64Column());
            // Too large for 32 bits, so a client that narrows the value would fail the comparison.
            c[4].i64Val.values = {9'000'000'000, 0};
            c[4].i64Val.nulls = two_rows;
            c[5].__set_doubleVal(tcli::TDoubleColumn());
            c[5].doubleVal.values = {1.5, 0};
            c[5].doubleVal.nulls = two_rows;
            // Text, timestamps, dates, decimals and arrays all travel as strings. Only the schema
            // tells the client which of them to convert.
            auto strings = [&](int i, std::vector<std::string> values) {
                c[i].__set_stringVal(tcli::TStringColumn());
                c[i].stringVal.values = std::move(values);
                c[i].stringVal.nulls = two_rows;
            };
            strings(6, {"Привет, `мир`", ""});
            // Nine fraction digits, while the test expects six: .123456. Rounding would give
            // .123457, so this value shows that the client cuts the digits off.
            strings(7, {"2024-01-05 10:00:00.123456789", ""});
            strings(8, {"2024-02-29", ""});
            strings(9, {"-12345.678", ""});
            c[10].__set_binaryVal(tcli::TBinaryColumn());
            // The length is given because the first byte is NUL; without it the value would be
            // empty.
            c[10].binaryVal.values = {std::string("\x00\xff", 2), ""};
            c[10].binaryVal.nulls = two_rows;
            strings(11, {"[1,2,3]", ""});
            return;
        }
        if (sql.rfind("SHOW TABLES", 0) == 0) {
            if (done++ > 0) return fetch_empty(out, 1);
            out.results.columns.resize(1);
            out.results.columns[0].__set_stringVal(tcli::TStringColumn());
            out.results.columns[0].stringVal.values = {"orders", "customers"};
            out.results.columns[0].stringVal.nulls = nulls({false, false});
            return;
        }
        // The first fetch finds the counter at zero and falls through to the numbered rows; every
        // later one fails, so the error comes after rows have been delivered.
        if (sql.find("fails_later") != std::string::npos && done > 0) {
            out.status = error_status("java.io.IOException: the file went away");
            return;
        }
        // Takes one label away after the rows are made, which leaves lists of 3, 2 and 3 values in
        // an answer that is otherwise valid Thrift.
        if (sql.find("ragged") != std::string::npos) {
            make_rows(out, 0, 3);
            out.results.columns[1].stringVal.values.pop_back();
            return;
        }
        // The numbered rows: fetch_rows per fetch (the client asks for its own number).
        const int total = sql.find("fails_later") != std::string::npos ? 5 : k_big_rows;
        const int first = done;
        // Caps the batch at the end of the result: with 5 rows in all and 3 asked for, the first
        // batch is rows 0 to 2. Once everything is handed out, first equals last and the batch is
        // empty.
        const int last = std::min<int>(total, first + static_cast<int>(req.maxRows));
        make_rows(out, first, last);
        done = last;
        // Already false on the fetch that brings the last row. The client is nevertheless expected
        // to fetch once more and to stop at the empty batch.
        out.__set_hasMoreRows(last < total);
    }

    // Returns a copy made under the lock, since a connection thread may append while the test
    // looks at the list.
    std::vector<std::string> statements() const {
        std::scoped_lock lock(mutex_);
        return statements_;
    }
    std::map<std::string, std::string> configuration() const {
        std::scoped_lock lock(mutex_);
        return configuration_;
    }
    std::string username() const {
        std::scoped_lock lock(mutex_);
        return username_;
    }
    // The counters are raised on connection threads and read by the test without the lock, so they
    // are atomic.
    std::atomic<int> closed_sessions_ = 0;
    std::atomic<int> closed_operations_ = 0;
    std::atomic<int> fetches_ = 0;

  private:
    // The column count has to agree with the schema, but the kind does not: all columns are sent
    // as empty string lists, even where the schema names another type.
    static void fetch_empty(tcli::TFetchResultsResp& out, std::size_t columns) {
        out.results.columns.resize(columns);
        for (auto& c : out.results.columns) c.__set_stringVal(tcli::TStringColumn());
        out.__set_hasMoreRows(false);
    }
    // Makes the rows from first up to but not including last; row 3 is 3, "row 3" and "3.25".
    // Equal bounds give three empty columns, which is how the numbered result ends.
    static void make_rows(tcli::TFetchResultsResp& out, int first, int last) {
        out.results.columns.resize(3);
        auto& c = out.results.columns;
        c[0].__set_i64Val(tcli::TI64Column());
        c[1].__set_stringVal(tcli::TStringColumn());
        c[2].__set_stringVal(tcli::TStringColumn());
        std::vector<bool> none(static_cast<std::size_t>(last - first), false);
        for (int i = first; i < last; ++i) {
            c[0].i64Val.values.push_back(i);
            c[1].stringVal.values.push_back("row " + std::to_string(i));
            c[2].stringVal.values.push_back(std::to_string(i) + ".25");
        }
        c[0].i64Val.nulls = c[1].stringVal.nulls = c[2].stringVal.nulls = nulls(none);
    }

    // Guards the statements, the configuration and the user name. It is mutable so that the const
    // readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> statements_;
    std::map<std::string, std::string> configuration_;
    std::string username_;
    std::map<std::string, int> fetched_;  // rows handed out per statement
};

//! HiveServer2 on loopback: PLAIN negotiation, then the generated processor over the data
//! frames, one thread per connection.
class FakeHiveServer {
  public:
    // Port 0 lets the system pick a free port, which can be read only after listen(). The accept
    // thread starts last, when the port and all the members it uses are ready.
    explicit FakeHiveServer(std::string password)
        : password_(std::move(password)),
          handler_(std::make_shared<FakeHive>()),
          processor_(std::make_shared<tcli::TCLIServiceProcessor>(handler_)),
          socket_("127.0.0.1", 0) {
        // Accepting gives up every 50 ms, so that the loop can look at stop_ and the destructor
        // does not wait for a connection that never comes.
        socket_.setAcceptTimeout(50);
        socket_.listen();
        port_ = socket_.getPort();
        accept_ = std::thread([this] { accept_loop(); });
    }
    // Joining the accept thread first guarantees that no more threads are added to clients_, so
    // the list can be walked without a lock. A connection thread waiting for data ends when its
    // client hangs up or its three-second receive wait runs out.
    ~FakeHiveServer() {
        stop_ = true;
        accept_.join();
        for (std::thread& thread : clients_) thread.join();
        socket_.close();
    }

    int port() const { return port_; }
    FakeHive& handler() { return *handler_; }
    int refused() const { return refused_; }

  private:
    void accept_loop() {
        while (!stop_) {
            std::shared_ptr<transport::TTransport> client;
            try {
                client = socket_.accept();
            } catch (const transport::TTransportException&) {
                continue;  // the accept wait ran out
            }
            // The lambda holds its own share of the connection, which keeps it open for as long as
            // its thread runs. The captured this stays valid because the destructor joins the
            // thread.
            clients_.emplace_back([this, client] { serve(client); });
        }
    }

    // Reads both negotiation frames, the mechanism and the login, before it answers at all. Only
    // an accepted login gets as far as the Thrift calls.
    void serve(std::shared_ptr<transport::TTransport> client) {
        try {
            auto* raw = dynamic_cast<transport::TSocket*>(client.get());
            // The receive wait belongs to the concrete socket class, hence the cast. It also
            // bounds how long a client that says nothing can hold up the destructor.
            raw->setRecvTimeout(3000);
            const SaslFrame start = read_sasl_frame(*client, 1024);
            const SaslFrame login = read_sasl_frame(*client, 1024);
            // The PLAIN login is an empty authorization name, the user and the password with NUL
            // between them, here "\0hive\0pw". The NULs are added as characters because a string
            // literal would end at the first one.
            const std::string expected = std::string(1, '\0') + "hive" + '\0' + password_;
            if (start.status != SaslStatus::start || start.payload != "PLAIN" ||
                login.payload != expected) {
                // Counted before the answer is sent, so a test that has seen the refusal also
                // finds the count raised.
                ++refused_;
                write_sasl_frame(*client, SaslStatus::bad, "Error validating the login");
                client->close();
                return;
            }
            write_sasl_frame(*client, SaslStatus::complete, "");
            // The breaking layer goes between the framing and the socket, where it sees finished
            // frames with their lengths. Above the framing it could not touch a length.
            auto frames = std::make_shared<SaslDataTransport>(
                std::make_shared<BreakingTransport>(client), 64u << 20);
            auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(frames);
            // Each turn reads one call, runs the handler and writes the answer. stop_ is looked at
            // between calls only, so a call in progress is finished first.
            while (!stop_ && processor_->process(protocol, protocol, nullptr)) {
            }
        } catch (const std::exception&) {
            // The client went away, or a sabotaged answer ended the connection.
        }
        // Closing gets its own try because an exception that leaves a thread's function ends the
        // whole process.
        try {
            client->close();
        } catch (const std::exception&) {
        }
    }

    const std::string password_;
    // Declared before processor_, which is built from it; members are initialized in the order of
    // their declaration.
    std::shared_ptr<FakeHive> handler_;
    std::shared_ptr<tcli::TCLIServiceProcessor> processor_;
    transport::TServerSocket socket_;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<int> refused_ = 0;
    std::thread accept_;
    // Only the accept thread adds to the list while it runs, and the destructor reads it after
    // joining that thread. Finished threads stay in it until then.
    std::vector<std::thread> clients_;
};

// A fixture is made anew for each test, so every test has its own server and port, and its counts
// of fetches and refusals start at zero.
class HiveEngine : public test::ConnectionTest {
  protected:
    // Runs once, before the first test of the suite. The output function is global to the process
    // and is not put back, so suites that run later in the same program are silenced too.
    static void SetUpTestSuite() {
        // Thrift's server socket reports every accept wait that runs out.
        apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    }
    // Builds an engine for the fake's own login unless told otherwise. The host is always
    // overwritten, whereas a port given by the caller is kept, so a test can aim at another
    // listener.
    std::shared_ptr<EngineConnectionHive> engine(Json options = Json::object(),
                                                 std::string password = "pw",
                                                 std::string kind = "basic") {
        options["host"] = "127.0.0.1";
        if (!options.contains("port")) options["port"] = server_.port();
        return test::build_engine<EngineConnectionHive>(
            hive_engine_class(), options,
            test::login_item("hive", std::move(password), std::move(kind)));
    }
    // For tests that call connect_hive directly in order to set timeouts or the fetch size. The
    // user and password have to match what serve() expects.
    HiveLogin client_login() const {
        HiveLogin login;
        login.host = "127.0.0.1";
        login.port = server_.port();
        login.user = "hive";
        login.password = "pw";
        return login;
    }

    FakeHiveServer server_{"pw"};
};

TEST(HiveOptions, TheFormAndTheClass) {
    std::vector<test::ExpectedOption> expected = test::server_form_start(10000, {"database"});
    expected[2].call = "/connection/update_custom_option";
    expected[2].call_params = {"host", "port"};
    expected[2].default_value = models::OptionDefault{std::string("default")};
    test::expect_option_form(hive_engine_class().custom_option_description(), expected);
    // The default value "default" belongs to Hive's form only. If building that form changed the
    // shared option instead of a copy, this check would fail.
    EXPECT_FALSE(models::database_option().default_value.has_value());
    test::expect_engine_class(hive_engine_class(), {.class_name = "EngineConnectionHive",
                                                    .name = "hive",
                                                    .display_name = "Hive",
                                                    .icon_file = "hive.svg",
                                                    .dialect = "hive",
                                                    .kind = models::ConnectionKind::sql,
                                                    .valid_auth = {"basic"}});
}

TEST_F(HiveEngine, CatalogueStatementsAndDefaults) {
    // The host "h" is not the fake server: the statements compared here are only built as text,
    // without a session.
    auto conn = test::build_engine<EngineConnectionHive>(hive_engine_class(), {{"host", "h"}});
    EXPECT_EQ(conn->port(), 10000);
    EXPECT_EQ(conn->tables_query(false), "SHOW TABLES IN `default`");
    EXPECT_EQ(conn->views_query(true), "SHOW VIEWS IN `default`");
    // A port given as text has to become a number, and a backtick inside a name is doubled, so
    // sa`les is written as `sa``les`.
    auto odd = test::build_engine<EngineConnectionHive>(
        hive_engine_class(), {{"host", "h"}, {"database", "sa`les"}, {"port", "10001"}});
    EXPECT_EQ(odd->port(), 10001);
    EXPECT_EQ(odd->fields_query(false, "or`ders", "view"), "DESCRIBE `sa``les`.`or``ders`");
    // Neither the flag nor the kind of object changes the statement, since DESCRIBE serves tables
    // and views alike.
    EXPECT_EQ(odd->fields_query(true, "or`ders", "table"),
              odd->fields_query(false, "or`ders", "x"));
    // A database given as empty text is kept as it is; the default applies only when the option is
    // missing, as in the first engine above.
    auto empty = test::build_engine<EngineConnectionHive>(hive_engine_class(),
                                                          {{"host", "h"}, {"database", ""}});
    EXPECT_EQ(empty->tables_query(false), "SHOW TABLES IN ``");
    EXPECT_FALSE(empty->update_custom_option("database").has_value());
}

TEST_F(HiveEngine, LoginListingAndRefusal) {
    auto conn = engine({{"database", "sales"}});
    EXPECT_EQ(test::texts(conn->get_tables(false)),
              (std::vector<std::string>{"orders", "customers"}));
    EXPECT_EQ(server_.handler().statements().back(), "SHOW TABLES IN `sales`");
    // The database travels in the session's settings, not in a statement of its own.
    EXPECT_EQ(server_.handler().configuration(),
              (std::map<std::string, std::string>{{"use:database", "sales"}}));
    EXPECT_EQ(server_.handler().username(), "hive");
    EXPECT_EQ(engine()->check(), (Json{{"status", "ok"}}));

    // execute_query does not throw; it reports the failure in the error text. Both the status 3
    // and the words in brackets come from the frame with which the fake refuses the login.
    core::Reporter refused = engine({}, "wrong")->execute_query("SELECT 1");
    EXPECT_EQ(refused.error,
              "Unexpected exception in code: Connect to database error: Bad status: 3 (Error "
              "validating the login)");
    // Exactly one refusal also shows that the client does not try a rejected login again.
    EXPECT_EQ(server_.refused(), 1);

    test::SilentListener silent;
    // Hive accepts only the "basic" kind of login. Another kind has to be turned down before any
    // connection is made, which the silent listener confirms.
    auto none = engine({{"port", silent.port()}}, "pw", "none");
    EXPECT_THROW(none->open(), util::KnownError);
    EXPECT_FALSE(silent.was_reached());
}

TEST_F(HiveEngine, AQuarterMillionRowsOverManyFetches) {
    // The engine is a temporary that the test gives up at the end of this line, so the stream
    // itself has to keep alive whatever it reads from.
    auto stream = engine()->exec("SELECT * FROM big", std::nullopt);
    test::expect_quarter_million_rows(*stream);
    // 25 fetches of rows and the empty one that ends the result.
    EXPECT_EQ(server_.handler().fetches_, k_big_rows / k_fetch_rows + 1);
}

TEST_F(HiveEngine, ValuesOfEachColumnType) {
    auto stream = engine()->exec("SELECT types", std::nullopt);
    const auto batch = stream->next();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->num_rows(), 2u);
    const Json expected = Json::parse(R"([true, -8, -300, 70000, 9000000000, 1.5,
        "Привет, `мир`", "2024-01-05T10:00:00.123456", "2024-02-29", -12345.678, null,
        "[1,2,3]"])");
    // The four integer widths share one type, and an array stays the text the server sent.
    const std::vector<std::string> types = {"bool", "int",      "int",  "int",     "int",   "float",
                                            "str",  "datetime", "date", "Decimal", "bytes", "str"};
    for (std::size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(test::json_of(batch->column(i).value(0)), expected[i]);
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(i).type()), types[i]);
        EXPECT_TRUE(batch->column(i).value(1).is_null());
    }
    // Bytes appear as null in the JSON form, so the loop above cannot tell them from a real null;
    // the value itself is compared here.
    EXPECT_EQ(batch->column(10).value(0), data::Value(data::Bytes{std::string("\x00\xff", 2)}));
}

TEST_F(HiveEngine, ErrorsOfTheStatementAndOfTheServer) {
    EXPECT_EQ(engine()->execute_query("SELECT * FROM nope").error,
              "Unexpected exception in code: Error while compiling statement: FAILED: "
              "SemanticException [Error 10001]: Line 1:14 Table not found 'nope'");

    // An error status on the second fetch reaches the reader after the first rows.
    HiveLogin login = client_login();
    // With 3 rows per fetch, the first answer holds just the 3 rows the cursor is asked for. The
    // second call then has to go back to the server, which by now has handed out rows and answers
    // with the error.
    login.fetch_rows = 3;
    auto session = connect_hive(login);
    auto cursor = session->cursor();
    cursor->execute("SELECT fails_later", nullptr);
    data::BatchBuilder builder({"n", "label", "amount"});
    EXPECT_EQ(cursor->fetch(builder, 3), 3u);
    try {
        (void)cursor->fetch(builder, 3);
        ADD_FAILURE() << "the error status was not raised";
    } catch (const HiveError& error) {
        EXPECT_STREQ(error.what(), "java.io.IOException: the file went away");
    }

    // Columns of different lengths, a frame longer than any limit, a frame cut short.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"SELECT ragged", "columns of different lengths"},
        {"SELECT huge_frame", "a frame of 2147483632 bytes"},
        {"SELECT cut_frame", "connection failed during ExecuteStatement"}};
    // Each query gets a fresh engine, as a broken frame leaves its connection unusable for the
    // next one.
    for (const auto& [query, text] : broken) {
        SCOPED_TRACE(query);
        try {
            // Opening and reading both stand inside the try: the broken frames spoil the answer to
            // ExecuteStatement, while the uneven columns only arrive with the rows.
            auto stream = engine()->exec(query, std::nullopt);
            while (stream->next()) {
            }
            ADD_FAILURE() << "the broken answer was read";
        } catch (const HiveError& error) {
            EXPECT_THAT(error.what(), HasSubstr(text));
        }
    }
}

TEST_F(HiveEngine, SilentServersTimeOut) {
    test::SilentListener silent;
    HiveLogin login = client_login();
    login.port = silent.port();
    // The timeout also has to cover the wait for the login's answer, because a silent peer can
    // leave the client waiting after the connection itself is made. The bound of 3 seconds below
    // leaves room for a slow machine.
    login.connect_timeout = 1;
    auto start = std::chrono::steady_clock::now();
    try {
        (void)connect_hive(login);
        ADD_FAILURE() << "connected to a silent port";
    } catch (const HiveError& error) {
        EXPECT_STREQ(error.what(), "the Hive server did not answer the login in time");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    HiveLogin slow = client_login();
    slow.read_timeout = 1;
    auto session = connect_hive(slow);
    // The clock starts again after the login, so only the statement counts towards the 1900 ms.
    start = std::chrono::steady_clock::now();
    try {
        session->cursor()->execute("SELECT slow", nullptr);
        ADD_FAILURE() << "the slow statement was answered";
    } catch (const HiveError& error) {
        EXPECT_STREQ(error.what(), "the Hive server did not answer ExecuteStatement in time");
    }
    // Below the fake's sleep of 2000 ms, so the client must have given up by itself. The temporary
    // cursor is destroyed within the measured time, so its cleanup may not wait for the busy
    // server either.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace vexa::sqlengines
