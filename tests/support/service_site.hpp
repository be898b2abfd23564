#pragma once
// One installation for the end-to-end tests: the built service started on a data folder that
// holds a given salt, so that two sites with one salt can read each other's exports, with JSON
// calls over HTTP.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

  private:
    ServiceProcess service_;
};

}  // namespace vexa::test
