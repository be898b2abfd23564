#pragma once
// A fake Keycloak token endpoint on a test's HttpPeer: it answers the password and the
// refresh-token grants of one realm at <prefix>/realms/<realm>/protocol/openid-connect/token as
// Keycloak does (a JSON token, or a JSON error with 401 or 400) and records each grant's form,
// decoded. The n-th token it issues (counting both grants from 1) is "access-<n>" with
// "refresh-<n>"; a refresh grant is accepted for a refresh token it has issued. A test program
// that includes this links cpp-httplib (support/http_peer.hpp).
//
// The handler runs on the peer's threads; the setters and readers may be called from any thread.

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_peer.hpp"

namespace vexa::test {

//! The fields of an application/x-www-form-urlencoded body, in order ("+" a blank, %XX a byte).
inline std::vector<std::pair<std::string, std::string>> decode_form(const std::string& body) {
    auto decode = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        const std::string field = body.substr(at, end - at);
        const std::size_t equals = field.find('=');
        fields.emplace_back(decode(field.substr(0, equals)),
                            equals == std::string::npos ? "" : decode(field.substr(equals + 1)));
        at = end + 1;
    }
    return fields;
}

class FakeKeycloak {
  public:
    using Form = std::vector<std::pair<std::string, std::string>>;

    //! Serves the token endpoint of `realm` (as its decoded path reads) under `prefix` on `peer`.
    explicit FakeKeycloak(HttpPeer& peer, std::string realm = "Visiology",
                          std::string prefix = "/keycloak") {
        peer.on(prefix + "/realms/" + realm + "/protocol/openid-connect/token",
                [this](const httplib::Request& request, httplib::Response& response) {
                    answer(request, response);
                });
    }

    //! The lifetimes of the tokens issued from now on; none: the member is left out.
    void set_lifetimes(std::optional<int> expires_in, std::optional<int> refresh_expires_in) {
        const std::scoped_lock lock(mutex_);
        expires_in_ = expires_in;
        refresh_expires_in_ = refresh_expires_in;
    }
    //! Refuses password grants (401 invalid_grant) or refresh grants (400 invalid_grant).
    void refuse_logins(bool refuse) {
        const std::scoped_lock lock(mutex_);
        refuse_logins_ = refuse;
    }
    void refuse_refreshes(bool refuse) {
        const std::scoped_lock lock(mutex_);
        refuse_refreshes_ = refuse;
    }
    //! Accepts `refresh_token` in refresh grants as if it had issued it.
    void accept_refresh_token(const std::string& refresh_token) {
        const std::scoped_lock lock(mutex_);
        issued_.insert(refresh_token);
    }
    //! How long each grant takes to answer.
    void set_delay(std::chrono::milliseconds delay) {
        const std::scoped_lock lock(mutex_);
        delay_ = delay;
    }
    //! Answers every grant with `body` (200, as JSON) instead of a token.
    void answer_with(std::optional<std::string> body) {
        const std::scoped_lock lock(mutex_);
        fixed_answer_ = std::move(body);
    }

    //! The forms of the grants so far, in the order they came.
    [[nodiscard]] std::vector<Form> grants() const {
        const std::scoped_lock lock(mutex_);
        return grants_;
    }
    //! The grant_type of each grant so far.
    [[nodiscard]] std::vector<std::string> grant_types() const {
        std::vector<std::string> types;
        for (const Form& form : grants()) {
            std::string type;
            for (const auto& [name, value] : form) {
                if (name == "grant_type") type = value;
            }
            types.push_back(type);
        }
        return types;
    }

  private:
    void answer(const httplib::Request& request, httplib::Response& response) {
        std::chrono::milliseconds delay{};
        {
            const std::scoped_lock lock(mutex_);
            delay = delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        const std::scoped_lock lock(mutex_);
        const Form form = decode_form(request.body);
        grants_.push_back(form);
        std::map<std::string, std::string> fields(form.begin(), form.end());
        if (fixed_answer_) {
            response.set_content(*fixed_answer_, "application/json");
            return;
        }
        const std::string type = fields["grant_type"];
        const bool refused = (type == "password" && refuse_logins_) ||
                             (type == "refresh_token" &&
                              (refuse_refreshes_ || !issued_.contains(fields["refresh_token"])));
        if (refused || (type != "password" && type != "refresh_token")) {
            response.status = type == "password" ? 401 : 400;
            response.set_content(
                nlohmann::ordered_json{
                    {"error", "invalid_grant"},
                    {"error_description",
                     type == "password" ? "Invalid user credentials" : "Token is not active"}}
                    .dump(),
                "application/json");
            return;
        }
        const std::string n = std::to_string(++issued_count_);
        nlohmann::ordered_json token = {{"access_token", "access-" + n}};
        if (expires_in_) token["expires_in"] = *expires_in_;
        if (refresh_expires_in_) token["refresh_expires_in"] = *refresh_expires_in_;
        token["refresh_token"] = "refresh-" + n;
        token["token_type"] = "Bearer";
        issued_.insert("refresh-" + n);
        response.set_content(token.dump(), "application/json");
    }

    mutable std::mutex mutex_;
    std::optional<int> expires_in_ = 3600;
    std::optional<int> refresh_expires_in_ = 3600;
    bool refuse_logins_ = false;
    bool refuse_refreshes_ = false;
    std::chrono::milliseconds delay_{0};
    std::optional<std::string> fixed_answer_;
    std::vector<Form> grants_;
    std::set<std::string> issued_;
    int issued_count_ = 0;
};

}  // namespace vexa::test
