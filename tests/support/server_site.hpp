#pragma once
// One installation of the built service in front of the fixture's real database servers
// (support/test_servers.hpp): the catalogue calls that the end-to-end tests of real data make,
// each expecting success: a basic credential, a connection, a saved query, its run and its
// export to a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/service_site.hpp"
#include "support/test_servers.hpp"

namespace vexa::test {

//! The options of a connection to the fixture's PostgreSQL server (without TLS) and MariaDB
//! server, in their test databases.
inline nlohmann::ordered_json postgres_options() {
    const PostgresServer& pg = servers().postgres;
    return {
        {"host", pg.host}, {"port", pg.port}, {"database", pg.database}, {"ssl_mode", "disable"}};
}
inline nlohmann::ordered_json mariadb_options() {
    const MariaDbServer& my = servers().mariadb;
    return {{"host", my.host}, {"port", my.port}, {"database", my.database}};
}

class ServerSite : public ServiceSite {
  public:
    using Json = nlohmann::ordered_json;

    explicit ServerSite(std::string_view salt) : ServiceSite(salt) {}

    //! A new basic credential's key.
    std::string login(const std::string& user, const std::string& password) {
        return ok("POST", "/auth/new",
                  {{"name", user},
                   {"auth_type", "basic"},
                   {"content", {{"user_name", user}, {"password", password}}}})["auth_key"];
    }
    //! A new stored connection's key; `auth_key` empty for none.
    std::string connection(const std::string& engine, const std::string& auth_key,
                           const Json& options) {
        Json body = {{"name", engine}, {"engine", engine}, {"custom_options", options}};
        if (!auth_key.empty()) body["auth_key"] = auth_key;
        const Json added = ok("POST", "/connection/add", body);
        return added.value("connection_key", "");
    }
    //! Connections to the fixture's PostgreSQL and MariaDB servers as their superusers.
    std::string postgres() {
        const ServerLogin& login_as = servers().postgres.superuser;
        return connection("postgres", login(login_as.user, login_as.password), postgres_options());
    }
    std::string mariadb() {
        const MariaDbServer& my = servers().mariadb;
        return connection("mysql", login(my.user, my.password), mariadb_options());
    }
    //! A new saved query's key.
    std::string query(const std::string& name, const std::string& text,
                      const std::string& connection_key) {
        const Json saved = ok("POST", "/query/add",
                              {{"name", name},
                               {"query", text},
                               {"connection_key", connection_key},
                               {"description", ""}});
        EXPECT_EQ(saved.value("status", ""), "ok") << saved;
        return saved.value("query_key", "");
    }
    //! The streamed answer of a saved query's run.
    Json execute(const std::string& query_key) {
        return ok("POST", "/query/execute?query_key=" + query_key);
    }
    //! The file that exporting the saved query `query_key` as `fmt` writes into the site's
    //! folder "out", named `name`.
    std::filesystem::path export_file(const std::string& query_key, const std::string& fmt,
                                      const std::string& name) {
        const std::filesystem::path file = service().folder() / "out" / (name + "." + fmt);
        EXPECT_EQ(ok("GET", "/query/export_data?query_key=" + query_key + "&path=" + file.string() +
                                "&fmt=" + fmt),
                  Json({{"status", "ok"}}))
            << name << " " << fmt;
        return file;
    }
};

}  // namespace vexa::test
