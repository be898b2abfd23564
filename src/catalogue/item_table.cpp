/*
 * Finds a row's id, its key or the whole row through a SELECT with one condition. The private
 * builders turn an ItemSelector into SQL and bound values, and the order of their condition lists
 * decides which selector wins. Overloads without a connection build the lookup first, so that an
 * empty or invalid selector ends before the database is opened, then call their counterpart on a
 * new connection, which builds it again. list_raw_records stands apart and reads the table without
 * a condition.
 */
#include "catalogue/item_table.hpp"

#include <stdexcept>

namespace vexa::catalogue {

using Json = nlohmann::ordered_json;

namespace {

// One way to select a row: "<field>=:<param>" with `value` bound; null when not given.
struct Condition {
    // Held by reference, so the string must outlive the lookup call; the table's members and
    // k_name_field do.
    const std::string& field;
    const char* param;
    Json value;
};

// Owns its text and values, so it stays valid after the conditions it was built from are gone.
struct Lookup {
    std::string sql;
    Json params;
};

// "SELECT <what> FROM <table> WHERE ..." by the last given of `conditions`: a later selector
// replaces the statement of an earlier one. None when none is given.
std::optional<Lookup> lookup(const std::string& what, const std::string& table,
                             std::initializer_list<Condition> conditions) {
    std::optional<Lookup> out;
    // For `models` with key "k1" and name "Sales", the first pass selects by model_key=:item_key
    // and the second replaces that with name=:name, bound to "Sales".
    for (const Condition& c : conditions) {
        if (c.value.is_null()) continue;
        // Tested only for a value that was given, so a table without a key column can still be
        // searched by name. A given key throws even when a name follows it in the list.
        if (c.field.empty()) throw std::invalid_argument(table + " has no key column");
        // SQLite binds values but not table or column names, so those are pasted in. The double
        // braces make a JSON object with one member, the parameter's name and its value.
        out = Lookup{"SELECT " + what + " FROM " + table + " WHERE " + c.field + "=:" + c.param,
                     Json{{c.param, c.value}}};
    }
    return out;
}

// Only an absent optional becomes null; an empty string counts as given and is searched for.
template <class T>
Json given(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

const std::string k_name_field = "name";
const std::string k_all = "*";

// The name stands last and so wins over the key. The selector's item_id is not looked at: a
// selector holding nothing else yields no lookup.
std::optional<Lookup> id_lookup(const ItemTable& table, const ItemSelector& selector) {
    return lookup(table.id_field_name, table.table_name,
                  {{table.key_field_name, "item_key", given(selector.key)},
                   {k_name_field, "name", given(selector.name)}});
}

std::optional<Lookup> key_lookup(const ItemTable& table, const ItemSelector& selector) {
    // Here the key column is what gets selected, not a condition, so the check in lookup would not
    // catch an empty name. It throws even when the selector is empty.
    if (table.key_field_name.empty()) {
        throw std::invalid_argument(table.table_name + " has no key column");
    }
    return lookup(table.key_field_name, table.table_name,
                  {{table.id_field_name, "item_id", given(selector.item_id)},
                   {k_name_field, "name", given(selector.name)}});
}

// The id stands last and overrides the rest: with id 7 and name "Sales" the answer is row 7,
// whatever its name.
Lookup record_lookup(const ItemTable& table, const ItemSelector& selector) {
    auto query = lookup(k_all, table.table_name,
                        {{table.key_field_name, "item_key", given(selector.key)},
                         {k_name_field, "name", given(selector.name)},
                         {table.id_field_name, "item_id", given(selector.item_id)}});
    if (!query) {
        throw std::invalid_argument("get_item_raw_record: no key, name or id given for " +
                                    table.table_name);
    }
    return std::move(*query);
}

// The first column of the first row as a T; none without a lookup, a row or a value.
template <class T>
std::optional<T> single_value(const std::optional<Lookup>& query,
                              sqlite::SqliteConnection& connection) {
    // Needed here too, since callers with their own connection do not pass through
    // on_own_connection.
    if (!query) return std::nullopt;
    sqlite::Result result = connection.run(query->sql, query->params, 1);
    if (result.rows.empty() || result.rows.front().empty()) return std::nullopt;
    const Json& value = result.rows.front().front();
    // A null column gives the same answer as a missing row; without this test get would throw on
    // the null.
    if (value.is_null()) return std::nullopt;
    return value.get<T>();
}

// A lookup that names nothing costs no connection; otherwise `read` runs on one of its own.
template <class T, class Read>
std::optional<T> on_own_connection(const std::optional<Lookup>& query, Read read) {
    if (!query) return std::nullopt;
    return state_db()->connection(read);
}

}  // namespace

std::optional<std::int64_t> ItemTable::get_item_id(const ItemSelector& selector) const {
    return on_own_connection<std::int64_t>(
        id_lookup(*this, selector),
        [&](sqlite::SqliteConnection& connection) { return get_item_id(selector, connection); });
}

std::optional<std::int64_t> ItemTable::get_item_id(const ItemSelector& selector,
                                                   sqlite::SqliteConnection& connection) const {
    return single_value<std::int64_t>(id_lookup(*this, selector), connection);
}

std::optional<std::string> ItemTable::get_item_key(const ItemSelector& selector) const {
    return on_own_connection<std::string>(
        key_lookup(*this, selector),
        [&](sqlite::SqliteConnection& connection) { return get_item_key(selector, connection); });
}

std::optional<std::string> ItemTable::get_item_key(const ItemSelector& selector,
                                                   sqlite::SqliteConnection& connection) const {
    return single_value<std::string>(key_lookup(*this, selector), connection);
}

std::optional<sqlite::Row> ItemTable::get_item_raw_record(const ItemSelector& selector) const {
    // record_lookup runs before the connection is opened, so a selector without any value throws
    // here and the query passed on is never empty.
    return on_own_connection<sqlite::Row>(record_lookup(*this, selector),
                                          [&](sqlite::SqliteConnection& connection) {
                                              return get_item_raw_record(selector, connection);
                                          });
}

std::optional<sqlite::Row> ItemTable::get_item_raw_record(
    const ItemSelector& selector, sqlite::SqliteConnection& connection) const {
    const Lookup query = record_lookup(*this, selector);
    // The statement has no LIMIT, so several rows can match a name or key that is not unique; the
    // first one returned is kept.
    std::vector<sqlite::Row> rows = connection.execute(query.sql, query.params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<sqlite::Row> ItemTable::list_raw_records(sqlite::SqliteConnection& connection,
                                                     std::string_view columns,
                                                     std::string_view order_by) const {
    std::string sql = "SELECT " + std::string(columns) + " FROM " + table_name;
    // Added only when a term is given, because a bare ORDER BY is a syntax error.
    if (!order_by.empty()) sql += " ORDER BY " + std::string(order_by);
    return connection.execute(sql);
}

}  // namespace vexa::catalogue
