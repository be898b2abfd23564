#pragma once
// The real database servers of the integration tests: PostgreSQL 15, MariaDB 10.11, ClickHouse
// 18.16 and Firebird 3, started for the whole run by the CTest fixture `db_servers`
// (scripts/test-servers), which describes them in the JSON file named by the environment variable
// VEXA_TEST_SERVERS.
//
// The servers listen on 127.0.0.1 only and live as long as the test run; a test creates the
// databases, tables and roles it needs itself (with names of its own, since the tests of a run
// share the servers and run in parallel) and drops them when it ends.
//
// Thread-safe: the description is read once, on first use, and never changes.

#include <string>
#include <string_view>

#include "util/record.hpp"

namespace vexa::sqlengines {
struct MySqlLogin;
}

namespace vexa::test {

//! A login of a test server.
struct ServerLogin {
    std::string user;
    std::string password;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "user", .required = true},
        {.member = "password", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(ServerLogin, (), (user, password))

//! The PostgreSQL 15 server. Password logins (scram-sha-256) over TCP only; TLS is on, with a
//! server certificate for 127.0.0.1 and localhost signed by `ca_cert`.
struct PostgresServer {
    std::string host;        //!< "127.0.0.1"
    int port = 0;            //!< a free loopback port chosen at start
    std::string socket_dir;  //!< the Unix socket's folder (for the cluster's owner only)
    std::string database;    //!< "vexa_test", owned by the superuser
    ServerLogin superuser;   //!< vexa, superuser
    ServerLogin plain_user;  //!< vexa_plain: no rights beyond those of PUBLIC
    //! vexa_cert: refused without TLS and without a client certificate signed by `ca_cert`
    //! (`client_cert` and `client_key`), in addition to its password.
    ServerLogin cert_user;
    std::string ca_cert;               //!< the CA that signed the server's certificate
    std::string other_ca_cert;         //!< a CA that signed nothing: verification fails with it
    std::string client_cert;           //!< client certificate of vexa_cert, signed by `ca_cert`
    std::string client_key;            //!< its unencrypted key (mode 0600)
    std::string client_key_encrypted;  //!< the same key, encrypted with `client_key_password`
    std::string client_key_password;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "host", .required = true},
        {.member = "port", .required = true},
        {.member = "socket_dir", .required = true},
        {.member = "database", .required = true},
        {.member = "superuser", .required = true},
        {.member = "plain_user", .required = true},
        {.member = "cert_user", .required = true},
        {.member = "ca_cert", .required = true},
        {.member = "other_ca_cert", .required = true},
        {.member = "client_cert", .required = true},
        {.member = "client_key", .required = true},
        {.member = "client_key_encrypted", .required = true},
        {.member = "client_key_password", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(PostgresServer, (),
                      (host, port, socket_dir, database, superuser, plain_user, cert_user, ca_cert,
                       other_ca_cert, client_cert, client_key, client_key_encrypted,
                       client_key_password))

//! The MariaDB 10.11 server, utf8mb4 by default. Over TCP only `user` logs in; it has all rights.
struct MariaDbServer {
    std::string host;      //!< "127.0.0.1"
    int port = 0;          //!< a free loopback port chosen at start
    std::string socket;    //!< the Unix socket's path
    std::string database;  //!< "vexa_test", utf8mb4
    std::string user;      //!< vexa
    std::string password;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "host", .required = true},   {.member = "port", .required = true},
        {.member = "socket", .required = true}, {.member = "database", .required = true},
        {.member = "user", .required = true},   {.member = "password", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(MariaDbServer, (), (host, port, socket, database, user, password))

//! The ClickHouse 18.16 server, in the time zone Europe/Moscow. Only `user` logs in, from
//! 127.0.0.1, with its password; `tls_port` serves the native protocol over TLS with a server
//! certificate for 127.0.0.1 and localhost signed by `ca_cert`.
struct ClickHouseServer {
    std::string host;      //!< "127.0.0.1"
    int port = 0;          //!< the native protocol
    int tls_port = 0;      //!< the native protocol over TLS
    std::string database;  //!< "vexa_test"
    std::string user;      //!< vexa
    std::string password;
    std::string time_zone;      //!< "Europe/Moscow"
    std::string ca_cert;        //!< the CA that signed the server's certificate
    std::string other_ca_cert;  //!< a CA that signed nothing
    static constexpr util::FieldInfo field_info[] = {
        {.member = "host", .required = true},          {.member = "port", .required = true},
        {.member = "tls_port", .required = true},      {.member = "database", .required = true},
        {.member = "user", .required = true},          {.member = "password", .required = true},
        {.member = "time_zone", .required = true},     {.member = "ca_cert", .required = true},
        {.member = "other_ca_cert", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(ClickHouseServer, (),
                      (host, port, tls_port, database, user, password, time_zone, ca_cert,
                       other_ca_cert))

//! The Firebird 3 server. `user` (VEXA) logs in with its password and may create databases in
//! `data_dir`; `database` is a UTF8 database made at start.
struct FirebirdServer {
    std::string host;      //!< "127.0.0.1"
    int port = 0;          //!< a free loopback port chosen at start
    std::string data_dir;  //!< a folder the server writes database files to
    std::string database;  //!< the path of the UTF8 database
    std::string user;
    std::string password;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "host", .required = true},     {.member = "port", .required = true},
        {.member = "data_dir", .required = true}, {.member = "database", .required = true},
        {.member = "user", .required = true},     {.member = "password", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(FirebirdServer, (), (host, port, data_dir, database, user, password))

struct TestServers {
    PostgresServer postgres;
    MariaDbServer mariadb;
    ClickHouseServer clickhouse;
    FirebirdServer firebird;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "postgres", .required = true},
        {.member = "mariadb", .required = true},
        {.member = "clickhouse", .required = true},
        {.member = "firebird", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(TestServers, (), (postgres, mariadb, clickhouse, firebird))

//! The running test servers. Throws std::runtime_error (which fails the calling test) when
//! VEXA_TEST_SERVERS is not set, saying how to start the servers, or when its file cannot be read.
const TestServers& servers();

//! Runs administrative SQL on the PostgreSQL test server's database as its superuser, committed,
//! outside any engine; fails the calling test when the server refuses it.
void postgres_admin(const std::string& sql);

//! Runs `sql` on the ClickHouse test server as its user, in the database `database` (the user's
//! default when empty); fails the calling test when the server refuses it.
void clickhouse_admin(const std::string& sql, const std::string& database = "");

//! A login of the MariaDB test server's user, into no database.
[[nodiscard]] sqlengines::MySqlLogin mariadb_login();

//! Runs `sql` on the MariaDB test server as its user, in the database `database` (none when
//! empty); fails the calling test when the server refuses it.
void mariadb_admin(const std::string& sql, const std::string& database = "");

//! Runs `sql` on the Firebird test server's database as its user and commits, one program of the
//! run at a time; fails the calling test when the server refuses it.
void firebird_admin(const std::string& sql);

//! `stem` followed by "_" and this test program's process id: a name of its own on the shared
//! servers, so that programs running at once do not meet.
[[nodiscard]] std::string own_name(std::string_view stem);

//! A database of the test's own on the MariaDB or ClickHouse test server: made afresh (dropped
//! first, should an earlier run have left it) and dropped when the object goes.
class ScratchDatabase {
  public:
    enum class Server { mariadb, clickhouse };

    ScratchDatabase(Server server, std::string name);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& name() const { return name_; }
    //! Runs one statement as the server's user, in this database.
    void run(const std::string& sql) const;

  private:
    //! Runs one statement as the server's user, in `database` (none when empty).
    void admin(const std::string& sql, const std::string& database) const;
    //! The database's name quoted for the server's SQL.
    std::string quoted() const;

    Server server_;
    std::string name_;
};

}  // namespace vexa::test
