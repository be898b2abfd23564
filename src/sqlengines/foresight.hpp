#pragma once
// The Foresight engine ("foresight", kind xmla): a placeholder for connections to the Foresight
// BI platform. It can be listed, stored, edited, exported and imported like every engine, with
// a form of three options (url and the two debug switches), but it never reaches the platform:
// it cannot sign in, so api_call fails before anything is sent; its pass-through, queries and
// pick-lists do nothing; its check answers {"status": "error"}. The XMLA server serves its
// connections with the backend "foresight" (olap/foresight_backend.hpp), an empty cube.
//
// Engine objects are made per use and keep nothing but their options.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"

namespace vexa::sqlengines {

class EngineConnectionForesight : public core::Connection {
  public:
    //! The framework's construction, then the option fields. Sends nothing.
    EngineConnectionForesight(std::shared_ptr<const core::EngineClass> engine,
                              core::ConnectionSource params,
                              core::AuthItem auth_item = std::nullopt);

    [[nodiscard]] const std::optional<std::string>& url() const { return url_; }
    [[nodiscard]] bool debug_content() const { return debug_content_; }
    [[nodiscard]] bool debug_api() const { return debug_api_; }
    //! Always none: the engine never signs in.
    [[nodiscard]] const std::optional<std::string>& access_token() const { return access_token_; }

    void open() override {}
    void close() override {}

    //! Always throws util::KnownError "Authentication type not supported"; the credential
    //! item is not looked at.
    [[noreturn]] void init_authentication();
    //! init_authentication(), so it always throws the same way.
    [[noreturn]] void init();
    //! The Visiology engine's request (send_api_call) after init(), which always throws: nothing
    //! is ever sent.
    nlohmann::ordered_json api_call(std::string_view api_uri, std::string_view method = "POST",
                                    const nlohmann::ordered_json& data = nullptr);

    //! A new {"status": "error"} on every call.
    [[nodiscard]] nlohmann::ordered_json check() override;
    //! None for every name.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;
    //! Forwards nothing: answers none (the pass-through answers an empty document).
    [[nodiscard]] std::optional<std::string> request(const std::optional<std::string>& action,
                                                     const std::string& body) override;
    //! Runs nothing and answers no stream (logged as the call EngineConnectionForesight.exec).
    [[nodiscard]] std::unique_ptr<data::BatchStream> exec(
        std::string_view query,
        std::optional<std::int64_t> limit = core::default_query_max_rows()) override;
    //! Runs nothing: a report without a result or an error.
    [[nodiscard]] core::Reporter execute_query(
        std::string_view query, std::optional<std::int64_t> limit = core::default_query_max_rows(),
        std::optional<std::int64_t> query_id = std::nullopt) override;

  private:
    std::optional<std::string> url_;
    bool debug_content_ = false;
    bool debug_api_ = false;
    std::optional<std::string> access_token_;
};

//! The engine's form: url ("URL"), debug_content ("Отладка содержимого", false), debug_api
//! ("Отладка API", false).
[[nodiscard]] std::vector<models::UserOption> foresight_options();

//! Registers "foresight" ("EngineConnectionForesight", "Foresight", icon "olap.svg", kind xmla,
//! credential kind "basic", OLAP backend "foresight") (start-up).
void register_foresight();

}  // namespace vexa::sqlengines
