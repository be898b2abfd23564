/*
 * Lists a BI platform's workspaces and datasets over authenticated JSON requests, for the
 * connection form's pick-lists and the connection check. get_workspaces() and get_datasets() go
 * through listing() to api_call(), which signs in and hands the URL and token to send_api_call(),
 * where the HTTP exchange happens and failures become exceptions. The constructor only copies
 * options into fields; authenticator and token are made when a request first needs them. The
 * request limits belong to the process, not to a connection. Query methods send nothing.
 */
#include "sqlengines/visiology.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "sqlengines/server_login.hpp"
#include "sqlengines/xmla_proxy.hpp"
#include "util/json_writer.hpp"
#include "util/known_error.hpp"
#include "util/utf8.hpp"

namespace vexa::sqlengines {

namespace {

using Json = nlohmann::ordered_json;
using models::OptionValueType;
using models::UserOption;

// The nesting an answer may have: deeper documents are refused before they are built, so that
// nothing that walks the value (the debug log) can run out of stack.
constexpr int k_max_answer_depth = 512;

//! What Python's decoder raises for a text that is not JSON.
class JSONDecodeError : public util::ValueError {
  public:
    using ValueError::ValueError;
};

UserOption option(std::string name, std::string display_name, OptionValueType type) {
    UserOption made;
    made.name = std::move(name);
    made.display_name = std::move(display_name);
    made.value_type = type;
    return made;
}

UserOption with_default(UserOption made, models::OptionDefault value) {
    made.default_value = std::move(value);
    return made;
}

// The parameters name the options that the choices depend on: get_datasets() filters by the
// workspace, so the dataset list names "workspace" beside "url".
UserOption pick_list(UserOption made, std::vector<std::string> call_params) {
    made.call = std::string(k_update_option_call);
    made.call_params = std::move(call_params);
    return made;
}

// One set of limits for all connections; send_api_call() takes a copy for each request.
net::SharedOptions limits_in_force;

// The root counts as depth 0, so a value inside 512 arrays still passes and one inside 513 sets
// the flag. From then on the callback refuses every event, which makes the parser drop values
// instead of storing them.
Json parse_answer(const std::string& body) {
    bool too_deep = false;
    Json parsed = Json::parse(
        body,
        [&](int depth, Json::parse_event_t, Json&) {
            if (depth > k_max_answer_depth) too_deep = true;
            return !too_deep;
        },
        false);
    // A root refused by the callback comes back from the library as a plain null, not as an error.
    // Only the flag tells such an answer from a real null.
    if (too_deep) throw JSONDecodeError("the answer is nested too deeply");
    // With exceptions switched off in the parse call, broken syntax and an empty body both show up
    // as a discarded value.
    if (parsed.is_discarded()) throw JSONDecodeError("the answer is no JSON document");
    return parsed;
}

// The text under which a listing keeps an element's id: a text as it is, an integer in decimal.
std::optional<std::string> id_text(const Json& id) {
    // The integer 7 and the text "7" give the same key "7". 7.0, true and null give none, which
    // listing() reports as a missing id.
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_integer()) return id.dump();
    return std::nullopt;
}

}  // namespace

// Absent options are accepted here and refused only where a sign-in or a path needs them, so a
// connection whose workspace is not chosen yet can already fetch the pick-lists.
EngineConnectionVisiology::EngineConnectionVisiology(
    std::shared_ptr<const core::EngineClass> engine, core::ConnectionSource params,
    core::AuthItem auth_item)
    : Connection(std::move(engine), std::move(params), std::move(auth_item)),
      url_(option_text("url")),
      workspace_(option_text("workspace")),
      dataset_(option_text("dataset")),
      keycloak_realm_(option_text("keycloak_realm")),
      client_id_(option_text("client_id")),
      debug_content_(option_flag(custom_options(), "debug_content")),
      debug_api_(option_flag(custom_options(), "debug_api")) {
    // A limit of another JSON type, such as the text "1000" or 1.5, is ignored and leaves the
    // field at 0.
    const auto limit = custom_options().find("dax_cell_limit");
    if (limit != custom_options().end() && limit->second.is_number_integer())
        dax_cell_limit_ = limit->second.get<std::int64_t>();
}

void EngineConnectionVisiology::init_authentication() {
    if (authenticator_) return;
    if (!auth() || auth()->auth_type != auth_engines::BasicKeycloakAuthType::name)
        throw util::KnownError("Authentication type not supported");
    using Required = std::pair<const std::optional<std::string>*, const char*>;
    // The order of the table decides what is reported: with all three absent the error names url.
    // Only an absent option fails; a present but empty text passes.
    for (const Required& required :
         {Required{&url_, "url"}, Required{&keycloak_realm_, "keycloak_realm"},
          Required{&client_id_, "client_id"}}) {
        if (!*required.first)
            throw util::TypeError(std::string("The connection has no ") + required.second);
    }
    auto made =
        std::make_unique<auth_engines::BasicKeycloakAuthType>(std::string(k_visiology_scope));
    made->init(*url_ + "/keycloak/", *client_id_, *keycloak_realm_);
    // Stored only after init() has returned. If that throws, the field stays null and the next
    // call starts again instead of finding a half-made sign-in.
    authenticator_ = std::move(made);
}

void EngineConnectionVisiology::init() {
    init_authentication();
    // The credential can be dereferenced because init_authentication() refuses a connection
    // without one. When getting the token throws, the earlier token stays in the field.
    access_token_ = authenticator_->get_access_token(*auth(), connection_id());
}

Json EngineConnectionVisiology::api_call(std::string_view api_uri, std::string_view method,
                                         const Json& data) {
    // Done for each request and not just the first, so that an object in use for long asks the
    // token cache again instead of sending a token that may have expired.
    init();
    // The target holds views into url_ and access_token_, so neither may change until the call
    // returns.
    return send_api_call({.url = *url_, .access_token = *access_token_, .debug_api = debug_api_},
                         api_uri, method, data);
}

std::string EngineConnectionVisiology::dataset_path(std::string_view tail) const {
    if (!workspace_ || !dataset_)
        throw util::ValueError("The connection has no workspace or dataset chosen");
    // Encoding keeps a "/" inside an id from opening another path segment. The tail is appended as
    // it is, so a caller must encode any values in it.
    return "/formula-engine/api/v1/workspaces/" + net::percent_encode(*workspace_) + "/datasets/" +
           net::percent_encode(*dataset_) + std::string(tail);
}

// pick must return a pointer into the element it is given, or null; the pointer is read while the
// answer is still alive in this call.
template <class Pick>
util::JsonObject EngineConnectionVisiology::listing(std::string_view api_uri,
                                                    std::string_view method, std::string_view what,
                                                    Pick pick) {
    const Json answer = api_call(api_uri, method);
    // An object sent with status 200 must not pass for an empty listing.
    if (!answer.is_array())
        throw util::ValueError("The " + std::string(what) + " listing is no array");
    util::JsonObject result;
    for (std::size_t at = 0; at < answer.size(); ++at) {
        const Json* entry = pick(answer[at]);
        if (entry == nullptr) continue;
        // The number is the position in the whole answer, passed-over elements included: if
        // element 0 is skipped and element 1 lacks an id, the error names "workspace 1".
        const std::string place = std::string(what) + " " + std::to_string(at);
        // An entry that is no object gets the end iterator, so it is reported like an object
        // without an id and the iterator is not dereferenced.
        const auto id = entry->is_object() ? entry->find("id") : entry->end();
        const std::optional<std::string> key = id == entry->end() ? std::nullopt : id_text(*id);
        if (!key) throw util::ValueError("The " + place + " has no \"id\"");
        const auto name = entry->find("name");
        if (name == entry->end()) throw util::ValueError("The " + place + " has no \"name\"");
        // The name is kept as whatever JSON value came, null included; only its absence is an
        // error.
        result.insert_or_assign(*key, *name);
    }
    return result;
}

util::JsonObject EngineConnectionVisiology::get_workspaces() {
    return listing("/workspace-service/api/v1/evaluate-workspaces-with-role", "POST", "workspace",
                   [](const Json& element) -> const Json* {
                       // An element that is no object is handed on so that listing() refuses it,
                       // while a missing or null workspace is skipped quietly. {"workspace":
                       // {"id": 7, "name": "Sales"}} yields "7" with "Sales".
                       if (!element.is_object()) return &element;
                       const auto found = element.find("workspace");
                       if (found == element.end() || found->is_null()) return nullptr;
                       return &*found;
                   });
}

util::JsonObject EngineConnectionVisiology::get_datasets() {
    const auto chosen_at = custom_options().find("workspace");
    // The request carries no workspace, so the choice is applied to the answer here. A missing
    // option and a missing "workspaceId" both become null and match: with nothing chosen, datasets
    // without an owner are listed.
    const Json chosen = chosen_at == custom_options().end() ? Json() : chosen_at->second;
    return listing("/formula-engine/api/v1/shared-datasets", "GET", "dataset",
                   [&](const Json& element) -> const Json* {
                       if (!element.is_object()) return &element;
                       const auto found = element.find("workspaceId");
                       const Json owner = found == element.end() ? Json() : *found;
                       return owner == chosen ? &element : nullptr;
                   });
}

// An empty listing passes too; what counts is that the sign-in, the request and the reading of the
// answer succeed.
Json EngineConnectionVisiology::check() {
    (void)get_datasets();
    return {{"status", "ok"}};
}

std::optional<models::UserOptionUpdate> EngineConnectionVisiology::update_custom_option(
    std::string_view name) {
    if (name != "workspace" && name != "dataset") return std::nullopt;
    models::UserOptionUpdate update;
    update.options = name == "workspace" ? get_workspaces() : get_datasets();
    return update;
}

std::optional<std::string> EngineConnectionVisiology::request(const std::optional<std::string>&,
                                                              const std::string&) {
    return std::nullopt;
}

std::unique_ptr<data::BatchStream> EngineConnectionVisiology::exec(
    std::string_view query, std::optional<std::int64_t> limit) {
    return log_params(
        "EngineConnectionVisiology.exec",
        []() -> std::unique_ptr<data::BatchStream> { return nullptr; }, *this, query, limit);
}

core::Reporter EngineConnectionVisiology::execute_query(std::string_view,
                                                        std::optional<std::int64_t>,
                                                        std::optional<std::int64_t> query_id) {
    // shared_from_this() works only while a shared_ptr owns this object, so the engine must not be
    // built on the stack for this call.
    return core::Reporter(shared_from_this(), query_id);
}

Json send_api_call(const ApiTarget& target, std::string_view api_uri, std::string_view method,
                   const Json& data) {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = std::string(target.url) + std::string(api_uri);
    request.headers = {{"Authorization", "Bearer " + std::string(target.access_token)}};
    // Null alone means no body; an empty object is still sent, with its Content-Type.
    if (!data.is_null()) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = util::dumps_python(data);
    }
    if (target.debug_api) {
        // Logged before sending, so a request that fails leaves its trace. The bearer token is not
        // part of what is logged.
        debug_log("api call to " + std::string(api_uri));
        debug_log(data);
    }
    net::HttpAnswer answer;
    try {
        answer = net::send(request, visiology_limits());
    } catch (const net::ConnectTimeout&) {
        error_log("Connection timed out");
        throw util::KnownError("Connection timed out");
    } catch (const net::ConnectionError&) {
        error_log("Connection error");
        throw util::KnownError("Connection error");
    }
    // Other success codes such as 201 or 204 are refused as well, because callers expect a JSON
    // document.
    if (answer.status != 200) {
        const std::string message = "HTTP error\nstatus=" + std::to_string(answer.status) + "\n" +
                                    util::utf8_replace(answer.body);
        debug_log(message);
        throw util::KnownError(message);
    }
    Json decoded = parse_answer(answer.body);
    if (target.debug_api) debug_log(decoded);
    return decoded;
}

std::vector<UserOption> visiology_options() {
    // The constructor looks up its options by these names, so a name changed here must change
    // there too. A further pick-list also needs a branch in update_custom_option().
    return {
        option("url", "URL", OptionValueType::str_),
        pick_list(option("workspace", "Workspace", OptionValueType::str_), {"url"}),
        pick_list(option("dataset", "Dataset", OptionValueType::str_), {"url", "workspace"}),
        with_default(option("keycloak_realm", "Keycloak realm", OptionValueType::str_),
                     std::string("Visiology")),
        with_default(option("client_id", "Client id", OptionValueType::str_),
                     std::string("visiology_designer")),
        [] {
            UserOption catalog = with_default(option("catalog", "Каталог", OptionValueType::str_),
                                              std::string("VEXA"));
            catalog.hidden = true;
            return catalog;
        }(),
        with_default(option("debug_content", "Отладка содержимого", OptionValueType::bool_), false),
        with_default(option("debug_api", "Отладка API", OptionValueType::bool_), false),
    };
}

net::HttpOptions visiology_limits() { return limits_in_force.get(); }

void set_visiology_limits(const net::HttpOptions& limits) { limits_in_force.set(limits); }

void register_visiology() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionVisiology";
    engine.name = "visiology";
    engine.display_name = "Visiology";
    engine.icon_file = "visiology.svg";
    engine.kind = models::ConnectionKind::xmla;
    engine.olap_backend = "visiology";
    // This must be the kind that init_authentication() tests for; any other would be refused at
    // sign-in.
    engine.valid_auth = {std::string(auth_engines::BasicKeycloakAuthType::name)};
    engine.options = visiology_options;
    engine.factory = core::engine_factory<EngineConnectionVisiology>();
    core::engine_registry().register_engine(std::move(engine));
}

}  // namespace vexa::sqlengines
