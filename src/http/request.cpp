/*
 * Splits a request target into its path and query, and finds parameters by name in the lists this
 * leaves behind.
 */
#include "http/request.hpp"

namespace vexa::http {

std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

void Request::set_target(std::string target_text) {
    target = std::move(target_text);
    // The views below point into `target`, so it has to be assigned first.
    const std::string_view raw = target;
    const auto raw_path = target_path(raw);
    path = url_decode(raw_path);
    query.clear();
    // A fragment before the '?' hides it: "/a#b?c=1" gives no query, while "/list?x=1#top" hands
    // "x=1" to parse_query.
    if (raw_path.size() < raw.size() && raw[raw_path.size()] == '?') {
        auto rest = raw.substr(raw_path.size() + 1);
        query = parse_query(rest.substr(0, rest.find('#')));
    }
}

std::optional<std::string_view> Request::query_value(std::string_view name) const {
    for (auto it = query.rbegin(); it != query.rend(); ++it) {
        if (it->first == name) return std::string_view(it->second);
    }
    return std::nullopt;
}

std::vector<std::string_view> Request::query_values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [n, v] : query) {
        if (n == name) values.emplace_back(v);
    }
    return values;
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
    for (const auto& [n, v] : path_params) {
        if (n == name) return std::string_view(v);
    }
    return std::nullopt;
}

}  // namespace vexa::http
