/*
 * Stores fields in a vector searched from the front. add() and set() run check_field() before
 * touching it, so a rejected field leaves the list as it was. get() and get_all() return views
 * into the stored strings, which later changes to the list may invalidate.
 */
#include "http/headers.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <stdexcept>

namespace vexa::http {
namespace {

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61).
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void check_field(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        })) {
        throw std::invalid_argument("invalid header name: " + std::string(name));
    }
    // The explicit length 3 keeps the NUL in the set; without it the view would end before that
    // character.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument("invalid value of header " + std::string(name));
    }
}

}  // namespace

void Headers::add(std::string name, std::string value) {
    check_field(name, value);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    check_field(name, value);
    auto same = [&](const Field& f) { return boost::beast::iequals(f.first, name); };
    auto first = std::find_if(fields_.begin(), fields_.end(), same);
    if (first == fields_.end()) {
        fields_.emplace_back(std::move(name), std::move(value));
        return;
    }
    // The field keeps its stored spelling: setting "a" to 1 in A, B, a leaves A: 1, B. `same`
    // still reads `name` here, so only the returning branch above may move it.
    first->second = std::move(value);
    fields_.erase(std::remove_if(std::next(first), fields_.end(), same), fields_.end());
}

std::size_t Headers::erase(std::string_view name) {
    return std::erase_if(fields_,
                         [&](const Field& f) { return boost::beast::iequals(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (boost::beast::iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [n, v] : fields_) {
        if (boost::beast::iequals(n, name)) values.emplace_back(v);
    }
    return values;
}

}  // namespace vexa::http
