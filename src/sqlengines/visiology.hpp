#pragma once
// The Visiology engine ("visiology", kind xmla): a connection to the Visiology BI platform over
// its REST interface. It runs no SQL; the XMLA server's OLAP backend "visiology" presents one
// dataset of the platform as a cube and reaches the platform only through api_call(). The
// engine owns the connection form (the platform's URL, the workspace and dataset pick-lists,
// the Keycloak realm and client id, a hidden catalog name, two debug switches), the sign-in
// through the Keycloak server under the URL with a "keycloak_basic" credential
// (auth_engines/keycloak.hpp, which caches the token of each stored connection), the pick-lists
// and the connection check.
//
// Addresses are the option `url` followed as text by "/keycloak/" or by a REST path; the ids of
// the chosen workspace and dataset enter a path as percent-encoded segments (dataset_path()).
// Every request goes through the service's HTTP client with TLS verified, 20 s to connect and
// 20 s of silence; redirects are followed, without the bearer token once they leave the URL's
// origin.
//
// Engine objects are made per use and used by one thread at a time (the OLAP backend's under
// the XMLA server's backend lock); sign-ins of one stored connection are serialised by the
// credential kind across objects.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth_engines/keycloak.hpp"
#include "core/connection.hpp"
#include "net/http_client.hpp"

namespace vexa::sqlengines {

//! The scope the engine's sign-in asks for.
inline constexpr std::string_view k_visiology_scope =
    "openid profile ai_agent_service data_management_service forms_service email formula_engine "
    "dashboard_service edge_service groups workspace_service";

class EngineConnectionVisiology : public core::Connection {
  public:
    //! The framework's construction, then the option fields as the checked options hold them.
    //! Sends nothing.
    EngineConnectionVisiology(std::shared_ptr<const core::EngineClass> engine,
                              core::ConnectionSource params,
                              core::AuthItem auth_item = std::nullopt);

    [[nodiscard]] const std::optional<std::string>& url() const { return url_; }
    //! The id of the chosen workspace; none when none is chosen.
    [[nodiscard]] const std::optional<std::string>& workspace() const { return workspace_; }
    //! The id of the chosen dataset; none when none is chosen.
    [[nodiscard]] const std::optional<std::string>& dataset() const { return dataset_; }
    [[nodiscard]] const std::optional<std::string>& keycloak_realm() const {
        return keycloak_realm_;
    }
    [[nodiscard]] const std::optional<std::string>& client_id() const { return client_id_; }
    //! The most values one DAX query may answer; 0: no limit. The form offers no such option,
    //! so it is 0.
    [[nodiscard]] std::int64_t dax_cell_limit() const { return dax_cell_limit_; }
    [[nodiscard]] bool debug_content() const { return debug_content_; }
    [[nodiscard]] bool debug_api() const { return debug_api_; }
    //! The sign-in of this object; null until the first init_authentication() that succeeds.
    [[nodiscard]] const auth_engines::BasicKeycloakAuthType* authenticator() const {
        return authenticator_.get();
    }
    //! The token of the latest successful init(); none before.
    [[nodiscard]] const std::optional<std::string>& access_token() const { return access_token_; }

    void open() override {}
    void close() override {}

    //! Makes the sign-in once: throws util::KnownError "Authentication type not supported"
    //! (nothing made) unless the credential item is of the kind "keycloak_basic", and
    //! util::TypeError for a connection without url, keycloak_realm or client_id.
    void init_authentication();
    //! init_authentication(), then access_token() from the credential kind's cache for this
    //! connection's id. Throws what those throw (the Keycloak failures pass unchanged).
    void init();

    //! One authenticated request: `method` to url() + `api_uri` with "Authorization: Bearer
    //! <token>" (init() first, each time), `data` as the body in json.dumps' form with
    //! "Content-Type: application/json" unless it is null (no body: no Content-Type, and
    //! Content-Length: 0 for a POST); answers the decoded JSON of a 200 answer. With
    //! debug_api(): "api call to <api_uri>", the data ("None" for none) and the answer at debug
    //! level. Throws util::KnownError "Connection timed out" or "Connection error" (error
    //! logged) when the platform cannot be reached, "HTTP error\nstatus=<code>\n<body>" (debug
    //! logged) for any other status; the client's other failures (net::ReadTimeout,
    //! net::TooManyRedirects...) and util::ValueError for a 200 that is no JSON pass as they are.
    nlohmann::ordered_json api_call(std::string_view api_uri, std::string_view method = "POST",
                                    const nlohmann::ordered_json& data = nullptr);

    //! "/formula-engine/api/v1/workspaces/<workspace>/datasets/<dataset>" + `tail`, both ids as
    //! one percent-encoded segment each. Throws util::ValueError when either is not chosen.
    [[nodiscard]] std::string dataset_path(std::string_view tail = {}) const;

    //! The workspaces the user may see: id -> name, in the order ids first come (a repeated id
    //! takes the later name); elements without a "workspace" (or a null one) are passed over.
    //! Throws what api_call throws, and util::ValueError for an answer that is no array or an
    //! element whose workspace has no "id" (a text or an integer) or no "name".
    [[nodiscard]] util::JsonObject get_workspaces();
    //! The shared datasets of the chosen workspace: id -> name, as get_workspaces; a dataset
    //! counts when its "workspaceId" (null when missing) equals the option `workspace` (null
    //! when none is chosen). Throws as get_workspaces.
    [[nodiscard]] util::JsonObject get_datasets();

    //! {"status": "ok"} once get_datasets() has answered; its failures pass.
    [[nodiscard]] nlohmann::ordered_json check() override;
    //! The choices of "workspace" or "dataset"; none for any other name.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;

    //! Forwards nothing: answers none (the pass-through answers an empty document).
    [[nodiscard]] std::optional<std::string> request(const std::optional<std::string>& action,
                                                     const std::string& body) override;
    //! Runs nothing and answers no stream (logged as the call EngineConnectionVisiology.exec).
    [[nodiscard]] std::unique_ptr<data::BatchStream> exec(
        std::string_view query,
        std::optional<std::int64_t> limit = core::default_query_max_rows()) override;
    //! Runs nothing: a report without a result or an error.
    [[nodiscard]] core::Reporter execute_query(
        std::string_view query, std::optional<std::int64_t> limit = core::default_query_max_rows(),
        std::optional<std::int64_t> query_id = std::nullopt) override;

  private:
    // id -> name of each element of the array at `api_uri` that `pick` accepts (its object, or
    // null to pass the element over), `what` naming them in errors.
    template <class Pick>
    util::JsonObject listing(std::string_view api_uri, std::string_view method,
                             std::string_view what, Pick pick);

    std::optional<std::string> url_;
    std::optional<std::string> workspace_;
    std::optional<std::string> dataset_;
    std::optional<std::string> keycloak_realm_;
    std::optional<std::string> client_id_;
    std::int64_t dax_cell_limit_ = 0;
    bool debug_content_ = false;
    bool debug_api_ = false;
    std::unique_ptr<auth_engines::BasicKeycloakAuthType> authenticator_;
    std::optional<std::string> access_token_;
};

//! Where send_api_call sends: the platform's URL, the bearer token, and whether the request
//! and the answer are logged.
struct ApiTarget {
    std::string_view url;
    std::string_view access_token;
    bool debug_api = false;
};

//! The one authenticated request of the BI platform engines (their api_call after init()):
//! `method` to target.url + `api_uri` with "Authorization: Bearer <token>", `data` as
//! EngineConnectionVisiology::api_call describes it, under visiology_limits(); answers the
//! decoded JSON of a 200 answer and throws as api_call does.
nlohmann::ordered_json send_api_call(const ApiTarget& target, std::string_view api_uri,
                                     std::string_view method, const nlohmann::ordered_json& data);

//! The engine's form: url, workspace and dataset (pick-lists), keycloak_realm ("Visiology"),
//! client_id ("visiology_designer"), catalog ("VEXA", hidden), debug_content, debug_api.
[[nodiscard]] std::vector<models::UserOption> visiology_options();

//! The limits of the platform requests: 20 s to connect and 20 s of silence, 30 redirects.
//! Tests shorten them; a request takes the limits in force when it starts.
[[nodiscard]] net::HttpOptions visiology_limits();
void set_visiology_limits(const net::HttpOptions& limits);

//! Registers "visiology" ("EngineConnectionVisiology", "Visiology", icon "visiology.svg", kind
//! xmla, credential kind "keycloak_basic", OLAP backend "visiology") (start-up).
void register_visiology();

}  // namespace vexa::sqlengines
