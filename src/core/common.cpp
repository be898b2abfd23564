#include "core/common.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "util/error.hpp"
#include "util/validation.hpp"

namespace vexa::core {

using Json = nlohmann::ordered_json;

std::string MyORJSONResponse::render(const Json& content) {
    util::JsonWriter out;
    out.value(content);
    return out.take();
}

std::string encode_json_field(std::string_view name, const Json& value) {
    util::JsonWriter out;
    out.key(name).value(value);
    return out.take();
}

namespace {

struct AuxWriter {
    util::JsonWriter& out;

    void operator()(const Decimal& d) const {
        // Python's float() of a decimal: strtod reads the same forms, "NaN" and "Infinity" too.
        const char* begin = d.digits.c_str();
        char* end = nullptr;
        const double value = std::strtod(begin, &end);
        if (end == begin) {
            out.null();
        } else {
            out.number(value);
        }
    }
    void operator()(const Timestamp& t) const { out.time(t.value.time()); }
    void operator()(const Bytes&) const { out.null(); }
    void operator()(const NaT&) const { out.null(); }
    void operator()(const Missing&) const { out.null(); }
    void operator()(const ExcelErrorValue&) const { out.null(); }
};

}  // namespace

void json_aux_serializer(util::JsonWriter& out, const AuxValue& value) {
    std::visit(AuxWriter{out}, value);
}

std::string sql_escape(const Json& value) { return StateDB::escape(value); }

std::optional<std::int64_t> ItemTable::get_item_id(const ItemSelector& selector) const {
    std::string sql;
    Json params = Json::object();
    if (selector.key) {
        sql = "SELECT " + id_field_name + " FROM " + table_name + " WHERE " + key_field_name +
              "=:item_key";
        params = {{"item_key", *selector.key}};
    }
    if (selector.name) {
        sql = "SELECT " + id_field_name + " FROM " + table_name + " WHERE name=:name";
        params = {{"name", *selector.name}};
    }
    if (sql.empty()) return std::nullopt;
    const Json value = state_db()->get_single_value(sql, params);
    if (value.is_null()) return std::nullopt;
    return value.get<std::int64_t>();
}

std::optional<std::string> ItemTable::get_item_key(const ItemSelector& selector) const {
    std::string sql;
    Json params = Json::object();
    if (selector.item_id) {
        sql = "SELECT " + key_field_name + " FROM " + table_name + " WHERE " + id_field_name +
              "=:item_id";
        params = {{"item_id", *selector.item_id}};
    }
    if (selector.name) {
        sql = "SELECT " + key_field_name + " FROM " + table_name + " WHERE name=:name";
        params = {{"name", *selector.name}};
    }
    if (sql.empty()) return std::nullopt;
    const Json value = state_db()->get_single_value(sql, params);
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<sqlite::Row> ItemTable::get_item_raw_record(const ItemSelector& selector) const {
    std::string sql;
    Json params = Json::object();
    if (selector.key) {
        sql = "SELECT * FROM " + table_name + " WHERE " + key_field_name + "=:item_key";
        params = {{"item_key", *selector.key}};
    }
    if (selector.name) {
        sql = "SELECT * FROM " + table_name + " WHERE name=:name";
        params = {{"name", *selector.name}};
    }
    if (selector.item_id) {
        sql = "SELECT * FROM " + table_name + " WHERE " + id_field_name + "=:item_id";
        params = {{"item_id", *selector.item_id}};
    }
    if (sql.empty()) {
        throw std::invalid_argument("get_item_raw_record: no key, name or id given for " +
                                    table_name);
    }
    std::vector<sqlite::Row> rows = state_db()->execute(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<std::string> get_trace_string(const std::exception& error) {
    return util::trace_lines(util::describe(error).frames);
}

std::variant<std::int64_t, std::string> try_convert_to_int(std::string_view s) {
    const util::Checked<std::int64_t> number = util::parse_int(s);
    if (number) return number.value();
    return std::string(s);
}

}  // namespace vexa::core
