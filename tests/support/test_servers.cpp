/*
 * Gives the integration tests their way to servers that already run. The description is loaded
 * into one static object, and the helpers build their logins from it. Each admin helper connects
 * anew for one call and records a refused statement as a test failure, while a description that
 * cannot be loaded throws. ScratchDatabase sits on top of these helpers, picking one by server
 * kind for every statement it runs. Programs running side by side are kept apart by process ids in
 * names and, for Firebird, by a file lock.
 */
#include "support/test_servers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ch_native/driver.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/fb_driver.hpp"
#include "sqlengines/mysql_driver.hpp"

namespace vexa::test {

namespace {

constexpr const char* k_variable = "VEXA_TEST_SERVERS";

TestServers load() {
    const char* file = std::getenv(k_variable);
    // A variable set to an empty text counts as not set.
    if (file == nullptr || *file == '\0') {
        // Never skip: a run without its servers would pass while testing nothing.
        throw std::runtime_error(
            std::string(k_variable) +
            " is not set, so the test database servers are unknown. Run integration tests "
            "through CTest (ctest -L integration), which starts and stops the servers, or start "
            "them by hand with `scripts/test-servers start DIR`, set " +
            k_variable +
            "=DIR/servers.json, and stop them afterwards with `scripts/test-servers stop DIR`.");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + file + " (named by " + k_variable +
                                 "): are the test servers running?");
    }
    try {
        // Malformed JSON and a description that from_json rejects both end in the handler below,
        // which adds the file's name to the cause.
        return util::from_json<TestServers>(nlohmann::ordered_json::parse(in));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("bad test server description ") + file + ": " +
                                 e.what());
    }
}

}  // namespace

const TestServers& servers() {
    // A throwing initialisation is tried again on the next call, so every test reports the cause.
    static const TestServers described = load();
    return described;
}

void postgres_admin(const std::string& sql) {
    const PostgresServer& server = servers().postgres;
    const std::string port = std::to_string(server.port);
    // libpq reads the two arrays in parallel up to the null key, so an entry added to one needs
    // its partner at the same position in the other.
    const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
    const char* values[] = {server.host.c_str(),
                            port.c_str(),
                            server.database.c_str(),
                            server.superuser.user.c_str(),
                            server.superuser.password.c_str(),
                            "disable",
                            nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    // A failed connection needs no check of its own: PQexec then gives a null result, whose status
    // is PGRES_FATAL_ERROR, and the assertion below reports the connection's message.
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    // Copied because the message belongs to `conn` and goes with PQfinish.
    const std::string error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    // Comes after the cleanup because a failing ASSERT_TRUE returns at once. It leaves only this
    // function; the calling test carries on unless it checks for the failure.
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << error;
}

void clickhouse_admin(const std::string& sql, const std::string& database) {
    const ClickHouseServer& server = servers().clickhouse;
    ch_native::Login login;
    login.endpoint.host = server.host;
    login.endpoint.port = static_cast<std::uint16_t>(server.port);
    login.user = server.user;
    login.password = server.password;
    if (!database.empty()) login.database = database;
    try {
        auto client = ch_native::Client::connect(login);
        client->send_query(sql);
        // Rows are thrown away, but reading on to the end lets an error that arrives after the
        // send fail the test too.
        while (client->next_block()) {
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << sql << ": " << error.what();
    }
}

namespace {

//! An exclusive lock on a file, held while the object lives: the test programs of a run take it
//! around their changes to the shared Firebird database, whose metadata changes made at once
//! in several transactions conflict ("update conflicts with concurrent update").
class FileLock {
  public:
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile; one that inherited it
    // would hold the lock beyond this object's life.
    explicit FileLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // Waits until the present holder lets go. The lock belongs to this opening of the file, so
        // two objects within one process exclude each other as well.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        // Closing the descriptor releases the lock; the file itself stays for the next user.
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

}  // namespace

sqlengines::MySqlLogin mariadb_login() {
    const MariaDbServer& server = servers().mariadb;
    sqlengines::MySqlLogin login;
    login.host = server.host;
    login.port = static_cast<unsigned>(server.port);
    login.user = server.user;
    login.password = server.password;
    return login;
}

void mariadb_admin(const std::string& sql, const std::string& database) {
    sqlengines::MySqlLogin login = mariadb_login();
    // With an empty name the login keeps its default, which is what lets CREATE DATABASE run
    // before the database exists.
    if (!database.empty()) login.database = database;
    try {
        auto cursor = sqlengines::connect_mysql(login)->cursor();
        cursor->execute(sql, nullptr);
        cursor->close();
    } catch (const std::exception& error) {
        ADD_FAILURE() << sql << ": " << error.what();
    }
}

void firebird_admin(const std::string& sql) {
    const FirebirdServer& server = servers().firebird;
    // Declared ahead of the connection, so it is taken before connecting and released only after
    // the commit and the connection's destruction.
    const FileLock lock(server.data_dir + "/admin.lock");
    sqlengines::fb::Login login;
    login.dsn = server.host + "/" + std::to_string(server.port) + ":" + server.database;
    login.user = server.user;
    login.password = server.password;
    try {
        auto connection = sqlengines::fb::connect(login);
        auto cursor = connection->cursor();
        cursor->execute(sql, nullptr);
        cursor->close();
        connection->commit();
    } catch (const std::exception& error) {
        ADD_FAILURE() << sql << ": " << error.what();
    }
}

std::string own_name(std::string_view stem) {
    // In process 4711 the stem "sales" gives "sales_4711". The same stem gives the same name
    // throughout one process, so two objects alive together need different stems.
    return std::string(stem) + "_" + std::to_string(::getpid());
}

ScratchDatabase::ScratchDatabase(Server server, std::string name)
    : server_(server), name_(std::move(name)) {
    // Both statements pass an empty database, since the one named here may not exist yet.
    admin("DROP DATABASE IF EXISTS " + quoted(), "");
    // The tests store four-byte characters, which MariaDB keeps only in utf8mb4.
    admin("CREATE DATABASE " + quoted() +
              (server_ == Server::mariadb ? " CHARACTER SET utf8mb4" : ""),
          "");
}

// A refused drop is recorded as a test failure and does not throw out of the destructor.
ScratchDatabase::~ScratchDatabase() { admin("DROP DATABASE IF EXISTS " + quoted(), ""); }

void ScratchDatabase::run(const std::string& sql) const { admin(sql, name_); }

void ScratchDatabase::admin(const std::string& sql, const std::string& database) const {
    if (server_ == Server::mariadb) {
        mariadb_admin(sql, database);
    } else {
        clickhouse_admin(sql, database);
    }
}

std::string ScratchDatabase::quoted() const {
    // MariaDB is quoted by the mysql dialect's rules. The statements above join this text in
    // directly, so the name must pass through here first.
    return sql::quote_identifier(
        server_ == Server::mariadb ? sql::Dialect::mysql : sql::Dialect::clickhouse, name_);
}

}  // namespace vexa::test
