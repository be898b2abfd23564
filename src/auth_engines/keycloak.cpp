/*
 * Signs in to a Keycloak realm with the password or the refresh-token grant and keeps the
 * resulting token in an encrypted row per connection. A request for an access token takes the
 * connection's lock, computes a fingerprint of the login, and accepts the cached row only if it
 * names the same fingerprint; otherwise it signs in, and it renews a token that has expired. Both
 * grants share one function that posts the form and maps failures to exceptions, and one converter
 * that checks the answer. The token URL must be set by init() before any of this.
 */
#include "auth_engines/keycloak.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "auth_engines/basic.hpp"
#include "core/connection.hpp"
#include "core/crypto.hpp"
#include "core/security.hpp"
#include "logger_conf.hpp"
#include "net/http_client.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/validation.hpp"

namespace vexa::auth_engines {

using Json = nlohmann::ordered_json;
using models::AuthDataItem;
using models::OpenIDToken;

KeycloakError::KeycloakError(std::string message, std::optional<long> response_code,
                             std::source_location where)
    : Error(where, {std::move(message)}), response_code_(response_code) {}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The grants' limits. No redirect is followed: a 307 would carry the form, and the password in
// it, wherever the answer points.
net::HttpOptions grant_options() {
    net::HttpOptions options;
    options.max_redirects = 0;
    return options;
}

// What a refused grant says of itself: the endpoint's error and its description, else its body.
std::string refusal_text(const std::string& body) {
    // Parsing with exceptions off turns a body that is no JSON into a discarded value, which is
    // not an object and so falls through to the raw body below.
    const Json answer = Json::parse(body, nullptr, false);
    if (answer.is_object()) {
        const auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) {
            // An error "invalid_grant" with the description "Bad login" gives "invalid_grant: Bad
            // login"; without a text description the error stands alone.
            std::string text = error->get<std::string>();
            const auto description = answer.find("error_description");
            if (description != answer.end() && description->is_string())
                text += ": " + description->get<std::string>();
            return text;
        }
    }
    // The raw body may hold any bytes, so it passes through the UTF-8 helper before it becomes
    // part of an error text.
    return util::utf8_replace(body);
}

// One grant at the token endpoint: the answer's JSON object.
Json post_grant(const std::string& url, const Fields& form) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = net::form_encode(form);
    net::HttpAnswer answer;
    try {
        answer = net::send(request, grant_options());
    } catch (const net::RequestException& error) {
        // There is no status to report here, and the empty response code lets a caller tell this
        // case from a refused grant.
        throw KeycloakConnectionError(std::string("Can't connect to server (") + error.what() + ")",
                                      std::nullopt);
    }
    // Only 200 counts as success; even another 2xx status is thrown as a KeycloakPostError. A 401
    // whose body names the error "invalid_grant" becomes a KeycloakAuthenticationError with the
    // text "401: invalid_grant".
    if (answer.status != 200) {
        std::string text = std::to_string(answer.status) + ": " + refusal_text(answer.body);
        if (answer.status == 401) throw KeycloakAuthenticationError(std::move(text), answer.status);
        throw KeycloakPostError(std::move(text), answer.status);
    }
    Json raw = Json::parse(answer.body, nullptr, false);
    // A 200 answer may carry tokens, so its body is kept out of the message. JSON that is not an
    // object passes here and is refused later by token_of().
    if (raw.is_discarded()) throw KeycloakPostError("200: the answer is no JSON", answer.status);
    return raw;
}

bool has_control_character(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and wrongly count as
        // below 0x20; the cast prevents that. Tab, CR and LF do count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// A token from a JSON object: the two texts checked here, so that a refusal never shows their
// values; the instants through the record codec.
OpenIDToken token_of(const Json& object) {
    std::vector<util::ErrorDetail> problems;
    if (!object.is_object()) {
        problems.push_back({.type = "model_type",
                            .loc = Json::array(),
                            .msg = "Input should be a valid dictionary",
                            .input = "<hidden>",
                            .ctx = nullptr});
        throw util::ValidationError("OpenIDToken", std::move(problems));
    }
    // The record codec gets empty texts in place of the tokens, so an error it raises over an
    // instant cannot quote them. The real texts are put in after it has succeeded.
    Json instants = Json::object();
    instants["access_token"] = "";
    instants["refresh_token"] = "";
    // Both members are checked before anything is thrown, so one error can name two problems.
    for (const char* member : {"access_token", "refresh_token"}) {
        const auto found = object.find(member);
        if (found == object.end()) {
            problems.push_back({.type = "missing",
                                .loc = Json::array({member}),
                                .msg = "Field required",
                                .input = "<hidden>",
                                .ctx = nullptr});
        } else if (!found->is_string()) {
            problems.push_back({.type = "string_type",
                                .loc = Json::array({member}),
                                .msg = "Input should be a valid string",
                                .input = "<hidden>",
                                .ctx = nullptr});
        }
    }
    if (!problems.empty()) throw util::ValidationError("OpenIDToken", std::move(problems));
    // These are present when a cached row is read. For a fresh answer convert_raw_token() passes
    // on the two texts only, and the instants are set afterwards from the lifetimes.
    for (const char* member : {"expires", "refresh_expires"}) {
        if (const auto found = object.find(member); found != object.end())
            instants[member] = *found;
    }
    OpenIDToken token = util::from_json<OpenIDToken>(instants);
    token.access_token = object.at("access_token").get<std::string>();
    token.refresh_token = object.at("refresh_token").get<std::string>();
    return token;
}

std::int64_t lifetime(const Json& raw, const char* member) {
    const auto found = raw.find(member);
    // A missing or null lifetime counts as 0 seconds. A fraction is cut towards zero, so 299.9
    // gives 299, while the text "300" is refused as no number.
    if (found == raw.end() || found->is_null()) return 0;
    if (found->is_number_integer()) return found->get<std::int64_t>();
    if (found->is_number_float()) return static_cast<std::int64_t>(found->get<double>());
    throw util::TypeError(std::string("The token's ") + member + " is no number");
}

// One lock per connection id for the span of a sign-in, shared by every kind object; a lock
// that nobody holds or waits for goes.
std::shared_ptr<std::mutex> sign_in_lock(std::int64_t connection_id) {
    // This mutex guards the map alone and is released on return. The caller locks the returned
    // mutex afterwards, so a slow sign-in on one connection does not hold up the others.
    static std::mutex guard;
    static std::unordered_map<std::int64_t, std::weak_ptr<std::mutex>> locks;
    const std::scoped_lock lock(guard);
    // The map holds weak pointers, so a mutex lives only while some caller keeps its shared
    // pointer. Sweeping the expired ones on each call keeps the map from growing with every id
    // ever used.
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    // For a new id this creates an empty weak pointer, whose lock() gives null and leads to a
    // fresh mutex below.
    std::weak_ptr<std::mutex>& slot = locks[connection_id];
    std::shared_ptr<std::mutex> held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        slot = held;
    }
    return held;
}

std::string content_text(const AuthDataItem& auth, std::string_view name) {
    // Missing content, a missing option and an empty one all give the same empty text, and
    // therefore the same fingerprint in token_source().
    if (!auth.content) return {};
    return core::option_text(*auth.content, name).value_or("");
}

}  // namespace

// ---- the kind ----

BasicKeycloakAuthType::BasicKeycloakAuthType(std::string scope)
    : scope_(std::move(scope)), client_secret_(util::urlsafe_b64encode(core::random_bytes(8))) {
    while (!client_secret_.empty() && client_secret_.back() == '=') client_secret_.pop_back();
}

void BasicKeycloakAuthType::init(std::string url, std::string client_id, std::string realm) {
    // The server URL is used as it comes and has to end in a slash, since none is put before
    // "realms/". Encoding the realm keeps a name with a slash in it one path segment.
    token_url_ =
        std::move(url) + "realms/" + net::percent_encode(realm) + "/protocol/openid-connect/token";
    client_id_ = std::move(client_id);
}

const std::string& BasicKeycloakAuthType::token_url() const {
    // The URL is set only by init(), so its absence also serves as the mark of an object not yet
    // set up.
    if (!token_url_) throw std::logic_error("BasicKeycloakAuthType: init() was not called");
    return *token_url_;
}

OpenIDToken BasicKeycloakAuthType::login(const AuthDataItem& auth) const {
    debug_log("Login");
    Fields form = {{"grant_type", "password"}};
    for (const char* option : {"user_name", "password"}) {
        const std::optional<std::string> value =
            auth.content ? core::option_text(*auth.content, option) : std::nullopt;
        // The stored option "user_name" is sent as "username", the field name of the password
        // grant. The comparison goes through string_view because two plain char pointers would
        // compare addresses, not text.
        if (value)
            form.emplace_back(option == std::string_view("user_name") ? "username" : option,
                              *value);
    }
    form.emplace_back("client_id", client_id_.value_or(""));
    form.emplace_back("scope", scope_);
    form.emplace_back("client_secret", client_secret_);
    return convert_raw_token(post_grant(token_url(), form));
}

OpenIDToken BasicKeycloakAuthType::refresh(const std::string& refresh_token) const {
    debug_log("Refresh");
    // The refresh token stands in for the user's login, so no name, password or scope is sent.
    const Fields form = {{"grant_type", "refresh_token"},
                         {"refresh_token", refresh_token},
                         {"client_id", client_id_.value_or("")},
                         {"client_secret", client_secret_}};
    return convert_raw_token(post_grant(token_url(), form));
}

std::string BasicKeycloakAuthType::token_source(const AuthDataItem& auth) const {
    // The client secret is not part of the material. It differs between kind objects, and
    // including it would make each object reject the rows written by another with the same
    // settings.
    std::string material = token_url();
    for (const std::string& piece :
         {client_id_.value_or(""), auth.auth_key, content_text(auth, "user_name"),
          content_text(auth, "password")}) {
        // The NUL keeps neighbouring pieces apart: name "ab" with password "c" and name "a" with
        // password "bc" would otherwise give the same material.
        material += '\0';
        material += piece;
    }
    return core::hmac_sha256_hex(core::security::encryption_key(), material);
}

std::string BasicKeycloakAuthType::get_access_token(const AuthDataItem& auth,
                                                    std::optional<std::int64_t> connection_id) {
    return log_params(
        "BasicKeycloakAuthType.get_access_token",
        [&] {
            (void)token_url();
            // The form's unsaved items sign in for the one call and keep nothing.
            const bool cached = auth.auth_id > 0 && connection_id.has_value();
            // The 0 is only a filler for the uncached case; each use of the id below is behind a
            // test of `cached`.
            const std::int64_t cache_id = cached ? *connection_id : 0;
            // The order of these two declarations matters: locals are destroyed in reverse, so
            // `held` unlocks the mutex before `lock` gives up its share in it.
            std::shared_ptr<std::mutex> lock;
            std::unique_lock<std::mutex> held;
            std::string source;
            std::optional<OpenIDToken> token;
            if (cached) {
                // The lock is taken before the row is read and kept through the grant. A second
                // caller for the same connection waits, then finds the token the first one stored
                // instead of signing in again.
                lock = sign_in_lock(cache_id);
                held = std::unique_lock(*lock);
                source = token_source(auth);
                token = get_openid_token_record(cache_id, source);
            }
            // The token is captured by reference, so each call stores whatever it holds at that
            // moment.
            auto keep = [&] {
                if (cached) store_token(cache_id, *token, source);
            };
            if (!token) {
                token = login(auth);
                debug_log("Got new token");
                keep();
            } else {
                debug_log("loaded token");
            }
            // This test covers a token just obtained as well as a cached one. If the grant below
            // throws, keep() is not reached and the stored row is untouched.
            if (token->is_expired()) {
                debug_log("Token is expired");
                if (token->is_refresh_expired()) {
                    token = login(auth);
                    debug_log("Got new token");
                } else {
                    // The argument refers into the old token, which stays intact until the call
                    // has returned and the assignment replaces it.
                    token = refresh(token->refresh_token);
                    debug_log("Got refreshed token");
                }
                keep();
            }
            return token->access_token;
        },
        *this, auth, connection_id);
}

std::vector<models::UserOption> BasicKeycloakAuthType::get_options() {
    return BasicAuthType::get_options();
}

std::string log_repr(const BasicKeycloakAuthType& kind) {
    // Room for "0x", the 16 hex digits of a 64-bit pointer and the closing NUL, with space to
    // spare; snprintf would cut a longer form instead of overrunning.
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&kind));
    return std::string("<BasicKeycloakAuthType object at ") + address + ">";
}

// ---- the token cache ----

void store_token(std::int64_t connection_id, const OpenIDToken& token, std::string_view source) {
    Json content = util::to_json(token);
    // The source goes inside the encrypted text, so a token and the login it belongs to are
    // written and read as one.
    content["source"] = std::string(source);
    const std::optional<std::string> sealed =
        core::encrypt(content.dump(), core::security::encryption_key());
    core::auth_base::replace_token(connection_id, *sealed);
}

std::optional<OpenIDToken> get_openid_token_record(std::int64_t connection_id,
                                                   std::string_view source) {
    const std::vector<std::optional<std::string>> rows =
        core::auth_base::token_contents(connection_id);
    if (rows.empty() || !rows.front() || rows.front()->empty()) return std::nullopt;
    const std::string& stored = *rows.front();
    std::optional<std::string> text;
    try {
        text = core::decrypt(stored, core::security::encryption_key());
    } catch (const std::invalid_argument&) {
        // Not in the stored form at all: read as it stands, as rows of plain JSON are.
    }
    Json parsed;
    try {
        // The text is empty both when decrypt() returned nothing and when it threw, and the stored
        // content is then parsed unchanged.
        parsed = Json::parse(text ? *text : stored);
    } catch (const Json::parse_error& error) {
        info_log("Wrong token");
        info_log(error.what());
        return std::nullopt;
    }
    // JSON that is no object takes end() here and is reported as a changed source. The source is
    // tested before the token's shape, so a row of another login is dropped quietly, while a
    // matching row without its tokens makes token_of() throw.
    const auto named = parsed.is_object() ? parsed.find("source") : parsed.end();
    if (named == parsed.end() || !named->is_string() || named->get<std::string>() != source) {
        info_log("Token source changed");
        return std::nullopt;
    }
    OpenIDToken token = token_of(parsed);
    // In a cached row this counts as having no token and leads to a new sign-in;
    // convert_raw_token() throws for the same finding, as a fresh answer has nothing to fall back
    // on.
    if (has_control_character(token.access_token)) {
        info_log("Wrong token");
        info_log("The access token holds a control character");
        return std::nullopt;
    }
    return token;
}

OpenIDToken convert_raw_token(const Json& raw_token) {
    // Only the two texts are copied, so a member "expires" in the answer cannot set an instant. A
    // null is left out and is therefore reported as a missing field, not as a wrong type.
    Json texts = Json::object();
    if (raw_token.is_object()) {
        for (const char* member : {"access_token", "refresh_token"}) {
            const auto found = raw_token.find(member);
            if (found != raw_token.end() && !found->is_null()) texts[member] = *found;
        }
    }
    // A value that is no object is handed over as it is, so that token_of() refuses it; past this
    // line the answer is known to be an object.
    OpenIDToken token = token_of(raw_token.is_object() ? texts : raw_token);
    if (has_control_character(token.access_token))
        throw util::ValueError("The access token holds a control character");
    // An answer with expires_in 300 and no refresh_expires_in passes 300 and 0.
    token.add_timeout(lifetime(raw_token, "expires_in"), lifetime(raw_token, "refresh_expires_in"));
    return token;
}

void register_keycloak(core::auth_base::AuthRegistry& registry) {
    // The storage class is the same shared object that register_basic() registers, not a second
    // one of equal content.
    registry.register_auth_type(
        core::auth_base::AuthType{.name = std::string(BasicKeycloakAuthType::name),
                                  .class_name = "BasicKeycloakAuthType",
                                  .storage_class = basic_auth_data(),
                                  .options = &BasicKeycloakAuthType::get_options});
}

}  // namespace vexa::auth_engines
