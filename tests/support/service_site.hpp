#pragma once
// One installation for the end-to-end tests: the built service started on a data folder that
// holds a given salt, so that two sites with one salt can read each other's exports, with JSON
// calls over HTTP, and the catalogue a pivot needs (connections, saved queries, a model).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/test_client.hpp"
#include "support/service_process.hpp"

namespace vexa::test {

class ServiceSite {
  public:
    explicit ServiceSite(std::string_view salt, ServiceSetup setup = {})
        : service_(std::move(setup)) {
        std::filesystem::create_directories(service_.data_folder());
        std::ofstream(service_.data_folder() / "salt.txt", std::ios::binary) << salt;
        service_.start_ready();
    }

    //! The answer to `method target`, with `body` as JSON unless it is null.
    TestClient::Answer call(std::string_view method, std::string_view target,
                            const nlohmann::ordered_json& body = nullptr) {
        TestClient client(service_.port());
        if (body.is_null()) return client.request(method, target);
        return client.request(method, target, body.dump(), {{"Content-Type", "application/json"}});
    }
    //! The JSON of an answer that must be 200.
    nlohmann::ordered_json ok(std::string_view method, std::string_view target,
                              const nlohmann::ordered_json& body = nullptr) {
        const auto answer = call(method, target, body);
        EXPECT_EQ(answer.status(), 200) << target << ": " << answer.message.body();
        return nlohmann::ordered_json::parse(answer.message.body());
    }
    ServiceProcess& service() { return service_; }

    // ---- the catalogue of a pivot, through the HTTP API ----

    //! A stored connection of `engine` with `options` and no credential item; its key.
    std::string add_connection(const std::string& name, const std::string& engine,
                               const nlohmann::ordered_json& options) {
        return ok("POST", "/connection/add",
                  {{"name", name},
                   {"engine", engine},
                   {"auth_key", nullptr},
                   {"custom_options", options}})
            .value("connection_key", "");
    }
    //! The saved query `name` of `text` on the connection `connection_key`.
    void save_query(const std::string& name, const std::string& text,
                    const std::string& connection_key) {
        const nlohmann::ordered_json saved = ok("POST", "/query/add",
                                                {{"name", name},
                                                 {"query", text},
                                                 {"connection_key", connection_key},
                                                 {"description", nullptr}});
        EXPECT_EQ(saved.value("status", ""), "ok") << saved;
    }
    struct Link {
        std::string left_table;
        std::string left_field;
        std::string right_table;
        std::string right_field;
    };
    //! A data model `name` over the saved queries `sources`, joined by `links`, with the
    //! measures `measures` (name and expression); its key.
    std::string add_model(const std::string& name, const std::vector<std::string>& sources,
                          const std::vector<Link>& links,
                          const std::vector<std::pair<std::string, std::string>>& measures) {
        const std::string key = ok("GET", "/model/add?name=" + name)["model_key"];
        const std::string mk = "?model_key=" + key;
        for (const std::string& source : sources)
            ok("GET", "/model/add_source" + mk + "&source_name=" + source);
        for (const Link& link : links) {
            ok("GET", "/model/add_link" + mk + "&left_source_name=" + link.left_table +
                          "&left_field=" + link.left_field + "&right_source_name=" +
                          link.right_table + "&right_field=" + link.right_field);
        }
        for (const auto& [measure, expression] : measures) {
            const nlohmann::ordered_json added = ok("POST", "/measure/add",
                                                    {{"name", measure},
                                                     {"expression", expression},
                                                     {"model_key", key},
                                                     {"description", nullptr}});
            EXPECT_EQ(added.value("status", ""), "ok") << added;
        }
        return key;
    }

  private:
    ServiceProcess service_;
};

}  // namespace vexa::test
