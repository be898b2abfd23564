/*
 * Holds the non-template helpers behind the record codec: names and titles derived from member
 * names, schemas of single fields, and ISO texts. field_schema adds default, description and
 * title, then has sorted_keys order the result.
 */
#include "util/record.hpp"

#include <algorithm>

#include "util/text_forms.hpp"

namespace vexa::util {

namespace detail {

std::string default_json_name(std::string_view member) {
    if (member.size() > 1 && member.back() == '_') member.remove_suffix(1);
    return std::string(member);
}

std::string default_title(std::string_view json_name) {
    std::string title = py_title(json_name);
    std::replace(title.begin(), title.end(), '_', ' ');
    const auto first = title.find_first_not_of(' ');
    const auto last = title.find_last_not_of(' ');
    // Outer underscores are blanks by now and get trimmed; a name of underscores only gives an
    // empty title.
    return first == std::string::npos ? std::string() : title.substr(first, last - first + 1);
}

// Sorts the top level only; nested objects keep their order.
nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& key : keys) out[key] = object.at(key);
    return out;
}

nlohmann::ordered_json field_schema(nlohmann::ordered_json type_schema, const FieldMeta& meta,
                                    bool title_by_default,
                                    const nlohmann::ordered_json* default_value) {
    // A null pointer means no default is shown, whereas a pointer to a JSON null writes a null
    // default.
    if (default_value) type_schema["default"] = *default_value;
    if (!meta.description.empty()) type_schema["description"] = meta.description;
    if (!meta.title.empty()) {
        type_schema["title"] = meta.title;
    } else if (title_by_default) {
        type_schema["title"] = default_title(meta.json_name);
    }
    return sorted_keys(type_schema);
}

}  // namespace detail

nlohmann::ordered_json encode_iso(Date value) { return isoformat(value); }

nlohmann::ordered_json encode_iso(Time value) { return isoformat(value); }

nlohmann::ordered_json encode_iso(DateTime value) {
    // A zero offset is dropped before formatting so that "Z" takes its place; a value without an
    // offset does not equal 0 and skips this branch.
    if (value.utc_offset == 0) return isoformat(DateTime{value.micros, std::nullopt}) + "Z";
    return isoformat(value);
}

}  // namespace vexa::util
