// Construction, the connection key, the option check, stored settings and pick-lists of the
// base class; queries are in connection_query.cpp, listings and previews in
// connection_preview.cpp.
#include "core/connection.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <set>
#include <type_traits>

#include "compat.hpp"
#include "core/catalogue_link.hpp"
#include "core/common.hpp"
#include "core/crypto.hpp"
#include "logger_conf.hpp"
#include "sql/quoting.hpp"
#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "vexa_config.hpp"
#include "workbook/xlsx.hpp"

namespace vexa::core {

namespace {

// Turns a caller's description or a stored row into a connection object whose options are checked
// and whose key is settled, and re-derives the working options when stored settings apply. The
// working options live inside the kept record, so checking, key calculation and merging all act on
// one map. Construction snapshots that map after checking, and each load of settings starts from
// the snapshot, merges over it and checks again. The free option functions hold the actual rules,
// and the members apply them to the object's own map. The atomics below are shared by the whole
// process and hold the fixed defaults.
std::atomic<bool> g_defaults_fixed{false};
std::atomic<std::int64_t> g_query_max_rows{0};
std::atomic<std::int64_t> g_preview_size{0};

// The given connection key of either record, when it is not empty.
std::optional<std::string> given_key(const ConnectionSource& params) {
    // A stored row holds its key as a plain string and a caller's description as an optional one;
    // an empty string in either counts as no key, so the constructor then calculates one.
    if (const auto* item = std::get_if<models::ConnectionItem>(&params)) {
        if (!item->connection_key.empty()) return item->connection_key;
        return std::nullopt;
    }
    const auto& given = std::get<models::ConnectionParams>(params).connection_key;
    if (given && !given->empty()) return given;
    return std::nullopt;
}

// Null pointer only when the name is absent; an option present with a JSON null gives a pointer to
// that null, a difference calculate_key relies on. Use the pointer before the map is changed.
const nlohmann::ordered_json* find_option(const util::JsonObject& options, std::string_view name) {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
}

}  // namespace

void init_connection_defaults() {
    // One settings snapshot serves both values, so they cannot come from two different states of
    // the settings.
    const auto current = settings();
    g_query_max_rows.store(current->query_max_rows);
    g_preview_size.store(current->preview_size);
    // Set last: a thread that sees the flag as true also sees both stored values, and until then
    // readers fall back to the current settings.
    g_defaults_fixed.store(true);
}

// The header uses this as a default argument, which C++ evaluates at each call that omits the
// limit, so fixing the defaults also affects calls compiled before it runs.
std::int64_t default_query_max_rows() {
    return g_defaults_fixed.load() ? g_query_max_rows.load() : settings()->query_max_rows;
}

std::int64_t default_preview_size() {
    return g_defaults_fixed.load() ? g_preview_size.load() : settings()->preview_size;
}

Connection::Connection(std::shared_ptr<const EngineClass> engine, ConnectionSource params,
                       AuthItem auth_item)
    : engine_(std::move(engine)), params_(std::move(params)), auth_(std::move(auth_item)) {
    assert(engine_);
    // Must come before anything that calls custom_options(), which dereferences the optional
    // without testing it.
    std::visit(
        [](auto& record) {
            using R = std::decay_t<decltype(record)>;
            if (!record.custom_options)
                util::assign(record, &R::custom_options, util::JsonObject{});
        },
        params_);
    // The order matters from here on. Checking fills in defaults, so a required option with a
    // usable default passes the next test, and the snapshot and key are both taken from converted
    // values: an int option given as "5432" enters them as the number 5432.
    check_custom_options();
    check_required_options(*engine_, custom_options());
    original_settings_ = custom_options();

    const std::optional<std::string> given = given_key(params_);
    key_ = given ? *given : calculate_key();

    if (const auto* item = std::get_if<models::ConnectionItem>(&params_)) {
        connection_id_ = item->connection_id;
    }
}

Connection::~Connection() = default;

void Connection::set_connection_id(std::optional<std::int64_t> connection_id) {
    connection_id_ = connection_id;
}

// The pointer is kept without ownership, so the catalogue link has to outlive its use by this
// object.
void Connection::set_catalogue(const CatalogueLink* catalogue) { catalogue_ = catalogue; }

// The reference leads into params_, so a change made through it also shows in params();
// original_settings_ is a separate copy and stays as it was.
util::JsonObject& Connection::custom_options() {
    // Construction gives every record an option map, so it is always there.
    return *std::visit(
        [](auto& record) -> auto& { return record.custom_options; }, params_);
}

const util::JsonObject& Connection::custom_options() const {
    return *std::visit(
        [](const auto& record) -> const auto& { return record.custom_options; }, params_);
}

// Works on the options as they stand at the call, so after merged settings the result may differ
// from key(), which is set once at construction.
std::string Connection::calculate_key() const {
    std::string text;
    if (const auto* item = std::get_if<models::ConnectionItem>(&params_)) {
        text = item->engine;
    } else {
        const auto& engine = std::get<models::ConnectionParams>(params_).engine;
        // A given key spares the constructor this calculation, so there a missing engine name is
        // noticed only when the key has to be computed.
        if (!engine) throw util::TypeError("the connection names no engine");
        text = *engine;
    }
    const util::JsonObject& options = custom_options();
    // The texts are appended in key_options order, so reordering that list changes the keys of
    // existing connections. For an engine "x" with key options a = "db" and b = 5432, the hashed
    // text is "xdb5432"; an absent option adds nothing, while a null one adds "None".
    for (const std::string& name : engine_->key_options) {
        if (const auto* value = find_option(options, name)) text += util::py_str(*value);
    }
    return sha256_hex(text);
}

void Connection::open() {}

void Connection::close() {}

void Connection::refresh() {}

std::optional<std::string> option_text(const util::JsonObject& options, std::string_view name) {
    const auto* value = find_option(options, name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return util::py_str(*value);
}

std::optional<std::string> Connection::option_text(std::string_view name) const {
    return core::option_text(custom_options(), name);
}

void Connection::check_file_options() const {
    for (const models::UserOption& option : engine_->custom_option_description()) {
        if (option.value_type != models::OptionValueType::file_path) continue;
        // The text the engine opens, as option_text gives it to the engine.
        if (const std::optional<std::string> path = option_text(option.name)) {
            check_path_allowed(*path);
        }
    }
}

std::string Connection::name_with_schema(std::string_view name) const {
    const std::string quoted = sql::quote_identifier(sql::Dialect::generic, name);
    const auto* schema = find_option(custom_options(), "db_schema");
    // A schema that is missing, not a string or empty leaves the name unqualified. With schema s,
    // the name t becomes "s"."t".
    if (schema && schema->is_string() && !schema->get_ref<const std::string&>().empty()) {
        return sql::quote_identifier(sql::Dialect::generic, schema->get<std::string>()) + "." +
               quoted;
    }
    return quoted;
}

void Connection::check_custom_options() {
    core::check_custom_options(custom_options(), engine_->custom_option_description());
}

// Works in three passes: drop unknown names, add defaults, convert what was given. The last pass
// depends on the first, because it looks up a description for each remaining name without testing
// for null.
void check_custom_options(util::JsonObject& options,
                          const std::vector<models::UserOption>& described) {
    auto description_of = [&](std::string_view name) -> const models::UserOption* {
        for (const auto& option : described) {
            if (option.name == name) return &option;
        }
        return nullptr;
    };

    // The names are copied first because erasing from the map while iterating over it could
    // invalidate the iterator.
    std::vector<std::string> names;
    for (const auto& [name, value] : options) names.push_back(name);
    for (const std::string& name : names) {
        if (description_of(name)) continue;
        debug_log("Unknown option " + name);
        options.erase(name);
    }

    // Only what the caller gave is converted: the defaults are taken as they are.
    std::vector<std::string> given;
    for (const auto& [name, value] : options) given.push_back(name);
    // The views point into the strings of given, which must therefore stay unchanged while present
    // is in use. A name given with a null value counts as present, so its default is not applied.
    std::set<std::string_view> present(given.begin(), given.end());
    for (const auto& option : described) {
        if (!option.default_value || present.contains(option.name)) continue;
        options.insert_or_assign(option.name,
                                 std::visit([](const auto& v) { return nlohmann::ordered_json(v); },
                                            *option.default_value));
    }

    for (const std::string& name : given) {
        const models::OptionValueType type = description_of(name)->value_type;
        nlohmann::ordered_json& value = options.at(name);
        if (type == models::OptionValueType::bool_) {
            if (value.is_string()) {
                debug_log(value);
                // Only the word true, in any case, gives true: "TRUE" becomes true, but "1" and
                // "yes" become false. The old value is logged beforehand because this line
                // overwrites it.
                value = util::py_lower(value.get_ref<const std::string&>()) == "true";
                info_log("Invalid option type (str) " + name + ", expected bool");
            } else if (value.is_number_integer()) {
                debug_log(value);
                // Unsigned numbers are read as such, so a value above the signed 64-bit range is
                // still compared correctly with 0. Thus 0 gives false, while 7 and -1 give true;
                // floats and nulls match neither branch and stay as they are.
                value = !(value.is_number_unsigned() ? value.get<std::uint64_t>() == 0
                                                     : value.get<std::int64_t>() == 0);
                info_log("Invalid option type (int) " + name + ", expected bool");
            }
        } else if (type == models::OptionValueType::int_ && value.is_string()) {
            info_log("Invalid option type (str) " + name + " expected int");
            const auto number = try_convert_to_int(value.get_ref<const std::string&>());
            if (const auto* integer = std::get_if<std::int64_t>(&number)) {
                value = *integer;
            } else {
                error_log("Could not convert string to integer.");
                // The defaults were added earlier, so the option ends up absent even if it has
                // one. During construction, a required option removed here makes
                // check_required_options throw.
                options.erase(name);
            }
        }
    }
}

void check_required_options(const EngineClass& engine, const util::JsonObject& options) {
    for (const std::string& name : engine.required_options) {
        // Null counts as missing because option_text gives none for it, but an empty string is a
        // text and passes.
        if (!option_text(options, name)) throw util::KeyError(name);
    }
}

std::optional<models::UserOptionUpdate> Connection::update_custom_option(std::string_view) {
    return std::nullopt;
}

void Connection::merge_settings(const std::vector<nlohmann::ordered_json>& option_maps) {
    util::JsonObject& options = custom_options();
    for (const nlohmann::ordered_json& params : option_maps) {
        // A settings set without an option map applies nothing.
        if (params.is_null()) continue;
        // Parsing with exceptions turned off yields a discarded value for malformed text, and
        // input that is not a string is given the same value, so the single is_object test below
        // catches both.
        nlohmann::ordered_json parsed =
            params.is_string() ? nlohmann::ordered_json::parse(params.get_ref<const std::string&>(),
                                                               nullptr, false)
                               : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
        if (!parsed.is_object()) {
            throw util::ValueError("stored settings are not a JSON object: " +
                                   util::py_repr(params));
        }
        // Values are replaced whole, not merged in depth: {"a":1,"b":2} followed by {"b":3} leaves
        // a = 1 and b = 3. If a later map throws, the earlier ones remain merged.
        for (auto& [name, value] : parsed.items()) options.insert_or_assign(name, value);
    }
}

void Connection::load_settings(std::optional<std::string_view> table_name,
                               std::optional<std::string_view> file_name) {
    // Resetting first keeps settings merged for one table from carrying over to the next. It also
    // happens for a connection with no id or catalogue, which then simply works with its own
    // options.
    custom_options() = original_settings_;
    if (!connection_id_ || catalogue_ == nullptr) return;

    merge_settings(catalogue_->applied_options(*connection_id_, table_name, file_name));
    // Merged values bypassed the constructor's check, so unknown names are dropped and texts
    // converted here. Required options are not tested again.
    check_custom_options();
}

sql::Dialect Connection::dialect() const {
    if (!engine_->dialect) return sql::Dialect::generic;
    return sql::dialect_from_name(std::string_view(*engine_->dialect));
}

std::string key_file_stem(std::string_view key) {
    // Upper-case hex digits do not qualify, so a 64-character key containing "A" is hashed like
    // any other text.
    const bool is_digest = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
    return is_digest ? std::string(key) : sha256_hex(key);
}

std::string log_repr(const Connection& connection) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&connection));
    return "<" + connection.engine_class().class_name + " object at " + address + ">";
}

void fill_option_from_query(Connection& conn, models::UserOptionUpdate& option,
                            std::string_view query) {
    conn.open();
    const auto& handle = conn.connection();
    // The base open() sets no handle, so an engine that does not override it ends here.
    if (!handle) throw util::TypeError("the engine opened no database connection");
    std::unique_ptr<database_reader::Cursor> cursor = handle->cursor();
    cursor->execute(query, nullptr);

    std::vector<std::string> names;
    for (const auto& column :
         cursor->description().value_or(std::vector<database_reader::ColumnDescription>{})) {
        names.push_back(column.name);
    }
    util::JsonObject choices;
    // A statement that describes no columns is not fetched from, and the option then receives an
    // empty map.
    if (!names.empty()) {
        data::BatchBuilder builder(names);
        while (cursor->fetch(builder, data::k_batch_rows) > 0) {
            const data::Batch batch = builder.finish();
            const data::RowPlan plan(batch, data::Flavour::frames);
            for (std::size_t row = 0; row < batch.num_rows(); ++row) {
                util::JsonWriter writer;
                data::write_json(writer, plan.value(0, row));
                // Writing the cell as JSON and parsing it back gives the value in the form the
                // options map stores. Strings serve as their own key, other values use their JSON
                // text, so 5 and "5" share the key "5" and the first one met is kept.
                auto value = nlohmann::ordered_json::parse(writer.view());
                std::string key = value.is_string() ? value.get<std::string>() : value.dump();
                if (!choices.contains(key)) choices.insert_or_assign(std::move(key), value);
            }
        }
    }
    cursor->close();
    conn.close();
    // Assigned only after all rows are read and the source is closed, so a failure on the way
    // leaves the option's earlier choices in place.
    util::assign(option, &models::UserOptionUpdate::options, std::move(choices));
}

std::optional<std::string> Connection::request(const std::optional<std::string>&,
                                               const std::string&) {
    throw util::TypeError("Connection does not forward XMLA requests");
}

bool Connection::reads_formulas() const { return false; }

workbook::FormulaMap Connection::extract_formulas(std::string_view) {
    throw std::logic_error("the engine reads no workbook formulas");
}

}  // namespace vexa::core
