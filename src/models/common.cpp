/*
 * Builds the shared form options and edits copies of them. Each preset function assembles its
 * option on the first call, keeps it in a function-local static and returns a reference to that
 * constant object. The list functions copy presets into new vectors, which a caller may adjust
 * through change_option. Its text form finds the member by name, decodes the JSON into that
 * member's type and hands over to the template overload.
 */
#include "models/common.hpp"

#include <stdexcept>

namespace vexa::models {

namespace {

// Plain assignment leaves fields_set untouched, and what is not passed keeps the record's
// defaults: not required, writable by the user, visible, no default value.
UserOption preset(std::string name, std::string display_name, std::optional<std::string> doc,
                  OptionValueType type) {
    UserOption option;
    option.name = std::move(name);
    option.display_name = std::move(display_name);
    option.doc = std::move(doc);
    option.value_type = type;
    return option;
}

UserOption with_default(UserOption option, OptionDefault value) {
    option.default_value = std::move(value);
    return option;
}

UserOption required(UserOption option) {
    option.required = true;
    return option;
}

}  // namespace

const UserOption& load_to_memory_option() {
    // A local static is initialised once even when threads arrive together; later calls only
    // return the reference.
    static const UserOption option =
        with_default(preset("load_to_memory", "Загружать в память",
                            "Источник данных будет загружен в оперативную память вместо диска",
                            OptionValueType::bool_),
                     true);
    return option;
}

const UserOption& cache_option() {
    static const UserOption option =
        with_default(preset("cache", "Кэш источника",
                            "Создает локальную, оптимизированную копию источника данных чтобы не "
                            "перечитывать данные при каждом новом запросе",
                            OptionValueType::bool_),
                     false);
    return option;
}

const UserOption& host_option() {
    static const UserOption option = required(
        preset("host", "Сервер", "Сетевое имя сервера или ip адрес", OptionValueType::str_));
    return option;
}

const UserOption& port_option() {
    static const UserOption option =
        required(preset("port", "Порт", "Номер порта", OptionValueType::int_));
    return option;
}

const UserOption& database_option() {
    static const UserOption option =
        preset("database", "База данных", std::nullopt, OptionValueType::str_);
    return option;
}

const UserOption& db_schema_option() {
    static const UserOption option =
        preset("db_schema", "Схема базы данных", std::nullopt, OptionValueType::str_);
    return option;
}

const UserOption& root_path_option() {
    static const UserOption option =
        preset("root_path", "Каталог или файл", std::nullopt, OptionValueType::file_path);
    return option;
}

const UserOption& path_pattern_option() {
    // The explicit std::string selects the text alternative of OptionDefault; bool is an
    // alternative too, and a character pointer can convert to bool.
    static const UserOption option = with_default(
        preset("path_pattern", "Шаблон имени файла или пути",
               "Поддерживает синтаксис glob (*, ?, **, [seq], [!seq])", OptionValueType::str_),
        std::string("*.*"));
    return option;
}

const UserOption& include_subdirectories_option() {
    static const UserOption option =
        with_default(preset("include_subdirectories", "Включать подкаталоги", std::nullopt,
                            OptionValueType::bool_),
                     false);
    return option;
}

const UserOption& load_schema_option() {
    // The builders do not cover hidden, so a lambda run on the spot sets it before the object
    // becomes const.
    static const UserOption option = [] {
        UserOption o = preset("schema", "Схема загрузки", std::nullopt, OptionValueType::custom);
        o.hidden = true;
        return o;
    }();
    return option;
}

const UserOption& header_row_option() {
    static const UserOption option = preset("header_row", "Номер строки содержащей заголовок",
                                            std::nullopt, OptionValueType::int_);
    return option;
}

const UserOption& db_path_option() {
    // Shares its name with database_option, so in a list holding both, change_option by that name
    // would alter both.
    static const UserOption option =
        preset("database", "Файл базы данных", std::nullopt, OptionValueType::file_path);
    return option;
}

std::vector<UserOption> cache_options() { return {cache_option(), load_to_memory_option()}; }

std::vector<UserOption> net_options() { return {host_option(), port_option()}; }

std::vector<UserOption> file_options() {
    return {root_path_option(), path_pattern_option(), include_subdirectories_option()};
}

void change_option(std::vector<UserOption>& src, std::string_view name, std::string_view field,
                   const nlohmann::ordered_json& value) {
    bool known = false;
    boost::mp11::mp_for_each<util::detail::Members<UserOption>>([&](auto d) {
        // Leaves only this call of the lambda; mp_for_each still goes on to the remaining members.
        if (util::detail::default_json_name(d.name) != field) return;
        known = true;
        using M = std::remove_cvref_t<decltype(std::declval<UserOption&>().*d.pointer)>;
        // The member's own type decides how the JSON is read: for "required" M is bool, so false
        // decodes and is set on the matching options. Decoding comes before the search by option
        // name, so a misfit value throws even when no option matches.
        M decoded{};
        util::Problems problems;
        if (!util::decode(value, decoded, problems)) {
            throw std::invalid_argument("change_option: the value does not fit the field " +
                                        std::string(field));
        }
        // d.pointer is a member pointer, so overload resolution takes the template and this
        // function does not call itself.
        change_option(src, name, d.pointer, decoded);
    });
    if (!known) {
        throw std::invalid_argument("change_option: UserOption has no field " + std::string(field));
    }
}

}  // namespace vexa::models
