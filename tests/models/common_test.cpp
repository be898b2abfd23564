/*
 * Checks the observable behaviour of the error types, the option record and its partial update,
 * the preset options and the user settings table. Most record tests go through JSON:
 * util::from_json builds the record and util::to_json writes it back, so reading, defaults and
 * writing are covered together. Single presets are shared objects reached by reference, while the
 * list functions give the caller a vector to edit, and the change_option test depends on that
 * split. Expected titles, defaults and orders are written out literally, so changing one in the
 * models means changing it here too.
 */
#include "models/common.hpp"

#include <gtest/gtest.h>

#include "app/user_settings.hpp"
#include "util/known_error.hpp"
#include "util/validation.hpp"

namespace vexa::models {

using app::user_options;

namespace {

using Json = nlohmann::ordered_json;

TEST(Errors, KnownErrorAndItsKinds) {
    // With a message alone, the other parts take their defaults: null info and status 400.
    const util::KnownError plain("Query not found");
    EXPECT_EQ(std::string(plain.what()), "Query not found");
    EXPECT_EQ(plain.message(), "Query not found");
    EXPECT_TRUE(plain.info().is_null());
    EXPECT_EQ(plain.status_code(), 400);
    EXPECT_EQ(plain.type_name(), "KnownError");
    // args_text() has the shape of a one-element Python tuple, which is why a comma stands before
    // the closing bracket.
    EXPECT_EQ(plain.args_text(), "('Query not found',)");

    const util::KnownError with_info("Not found", {{"key", "k1"}}, 404);
    EXPECT_EQ(with_info.info(), Json({{"key", "k1"}}));
    EXPECT_EQ(with_info.status_code(), 404);
    // The info argument takes a record as well as plain JSON. It is held in JSON form, so its
    // fields can be read by name.
    const util::KnownError with_record("Forbidden", port_option(), 403);
    EXPECT_EQ(with_record.info()["name"], "port");

    try {
        // The error is caught through its base class, and type_name() must still give the thrown
        // type. Status and info keep the same defaults as a plain KnownError.
        throw util::NoEngineError("No such engine: nosql");
    } catch (const util::KnownError& e) {
        EXPECT_EQ(e.type_name(), "NoEngineError");
        EXPECT_EQ(e.status_code(), 400);
        EXPECT_TRUE(e.info().is_null());
        EXPECT_EQ(e.args_text(), "('No such engine: nosql',)");
        // The last frame names the file of the throw, as a path that starts at vexa/. Moving or
        // renaming this test file therefore means changing the literal.
        EXPECT_EQ(e.frames().back().file, "vexa/tests/models/common_test.cpp");
    }

    const HttpError http(404, "Nav item not found");
    EXPECT_EQ(http.status_code(), 404);
    EXPECT_EQ(http.detail(), "Nav item not found");
    // what() joins both parts as "status: detail", while detail() gives the text alone.
    EXPECT_EQ(std::string(http.what()), "404: Nav item not found");
}

// The fixed Json parameter lets a test pass a braced list of pairs, which becomes a JSON object. A
// ValidationError passes straight through to the caller.
UserOption option(const Json& json) { return util::from_json<UserOption>(json); }

TEST(Options, BuildingKeepsTypesAndRefusesWhatIsMissing) {
    // The values in these three checks are easy to mix up: true with 1, 0 with false, and "0" with
    // 0. Each must keep the type it had in the JSON, so 0 arrives as a 64-bit integer and "0" as a
    // string.
    EXPECT_EQ(
        option(
            {{"name", "a"}, {"display_name", "A"}, {"value_type", "bool"}, {"default_value", true}})
            .default_value,
        OptionDefault(true));
    EXPECT_EQ(
        option({{"name", "a"}, {"display_name", "A"}, {"value_type", "int"}, {"default_value", 0}})
            .default_value,
        OptionDefault(std::int64_t{0}));
    EXPECT_EQ(
        option(
            {{"name", "a"}, {"display_name", "A"}, {"value_type", "str"}, {"default_value", "0"}})
            .default_value,
        OptionDefault(std::string("0")));

    // Each entry breaks one rule: no display_name, no value_type, a value_type that does not
    // exist, a required that is not a boolean, and a fractional default_value.
    const Json refused[] = {
        {{"name", "a"}, {"value_type", "str"}},
        {{"name", "a"}, {"display_name", "A"}},
        {{"name", "a"}, {"display_name", "A"}, {"value_type", "text"}},
        {{"name", "a"}, {"display_name", "A"}, {"value_type", "str"}, {"required", "perhaps"}},
        {{"name", "a"}, {"display_name", "A"}, {"value_type", "str"}, {"default_value", 1.5}},
    };
    for (const Json& json : refused) EXPECT_THROW(option(json), util::ValidationError) << json;

    // A member the record does not know is ignored and does not cause a refusal.
    const UserOption file =
        option({{"name", "f"}, {"display_name", "F"}, {"value_type", "file_path"}, {"unknown", 1}});
    EXPECT_EQ(util::to_json(file)["value_type"], "file_path");
    EXPECT_EQ(util::enum_text(OptionValueType::file_path), "file_path");
}

TEST(Options, UpdateReportsUnsetFieldsAsNone) {
    // Only options is given, so every other field of the update stays unset.
    const auto update = util::from_json<UserOptionUpdate>(Json{{"options", {{"a", "A"}}}});
    const Json json = util::to_json(update);
    for (const auto& [key, value] : json.items()) {
        if (key != "options") {
            EXPECT_TRUE(value.is_null()) << key;
        }
    }
    // The loop above would also pass if unset fields were left out, so the count matters: options
    // plus 11 nulls makes 12.
    EXPECT_EQ(json.size(), 12u);
    // exclude_unset goes by what the input named, so the result is the input again.
    EXPECT_EQ(util::to_json(update, {.exclude_unset = true}), Json({{"options", {{"a", "A"}}}}));
}

TEST(Options, SchemaTitles) {
    const Json schema = util::json_schema<UserOption>();
    const Json& properties = schema["properties"];
    EXPECT_EQ(properties["display_name"]["title"], "Name shown in UI");
    EXPECT_EQ(properties["hide_value"]["title"], "Hide value, use for passwords");
    EXPECT_EQ(properties["name"]["title"], "Name");
    // The braces hold three plain strings, not pairs, so this is a JSON array. Arrays compare in
    // order, which fixes the order of the required fields as well.
    EXPECT_EQ(schema["required"], Json({"name", "display_name", "value_type"}));
}

TEST(Presets, Table) {
    // Lays the listed fields over the JSON of a default UserOption, so a case names only what
    // differs from the defaults. A misspelt key would be added as an extra member and make the
    // comparison fail.
    auto expected = [](Json fields) {
        Json out = util::to_json(UserOption{});
        out["name"] = fields["name"];
        for (const auto& [key, value] : fields.items()) out[key] = value;
        return out;
    };
    // Two presets share the name "database": database_option() is a plain string and
    // db_path_option() a file path. A lookup by name cannot tell them apart, so a list should hold
    // just one of them.
    const struct {
        const UserOption& preset;
        Json fields;
    } cases[] = {
        {load_to_memory_option(),
         {{"name", "load_to_memory"},
          {"display_name", "Загружать в память"},
          {"doc", "Источник данных будет загружен в оперативную память вместо диска"},
          {"value_type", "bool"},
          {"default_value", true}}},
        {cache_option(),
         {{"name", "cache"},
          {"display_name", "Кэш источника"},
          {"doc",
           "Создает локальную, оптимизированную копию источника данных чтобы не "
           "перечитывать данные при каждом новом запросе"},
          {"value_type", "bool"},
          {"default_value", false}}},
        {host_option(),
         {{"name", "host"},
          {"display_name", "Сервер"},
          {"doc", "Сетевое имя сервера или ip адрес"},
          {"value_type", "str"},
          {"required", true}}},
        {port_option(),
         {{"name", "port"},
          {"display_name", "Порт"},
          {"doc", "Номер порта"},
          {"value_type", "int"},
          {"required", true}}},
        {database_option(),
         {{"name", "database"}, {"display_name", "База данных"}, {"value_type", "str"}}},
        {db_schema_option(),
         {{"name", "db_schema"}, {"display_name", "Схема базы данных"}, {"value_type", "str"}}},
        {root_path_option(),
         {{"name", "root_path"},
          {"display_name", "Каталог или файл"},
          {"value_type", "file_path"}}},
        {path_pattern_option(),
         {{"name", "path_pattern"},
          {"display_name", "Шаблон имени файла или пути"},
          {"doc", "Поддерживает синтаксис glob (*, ?, **, [seq], [!seq])"},
          {"value_type", "str"},
          {"default_value", "*.*"}}},
        {include_subdirectories_option(),
         {{"name", "include_subdirectories"},
          {"display_name", "Включать подкаталоги"},
          {"value_type", "bool"},
          {"default_value", false}}},
        {load_schema_option(),
         {{"name", "schema"},
          {"display_name", "Схема загрузки"},
          {"value_type", "custom"},
          {"hidden", true}}},
        {header_row_option(),
         {{"name", "header_row"},
          {"display_name", "Номер строки содержащей заголовок"},
          {"value_type", "int"}}},
        {db_path_option(),
         {{"name", "database"}, {"display_name", "Файл базы данных"}, {"value_type", "file_path"}}},
    };
    // c.fields is const here, and operator[] on a const object requires the key to exist, so each
    // case has to carry a name.
    for (const auto& c : cases) {
        EXPECT_EQ(util::to_json(c.preset), expected(c.fields)) << c.fields["name"];
    }
    EXPECT_EQ(&host_option(), &host_option());  // one object for the whole process

    auto names = [](const std::vector<UserOption>& list) {
        std::vector<std::string> out;
        for (const auto& o : list) out.push_back(o.name);
        return out;
    };
    EXPECT_EQ(names(cache_options()), (std::vector<std::string>{"cache", "load_to_memory"}));
    // The order is part of the contract. The next test reads host at index 0 and port at index 1.
    EXPECT_EQ(names(net_options()), (std::vector<std::string>{"host", "port"}));
    EXPECT_EQ(names(file_options()),
              (std::vector<std::string>{"root_path", "path_pattern", "include_subdirectories"}));
}

TEST(Presets, ChangeOptionChangesEveryMatchInTheCallersList) {
    // After the push the list is host, port, port, so one call has two matches to change, at
    // indexes 1 and 2.
    std::vector<UserOption> list = net_options();
    list.push_back(port_option());
    change_option(list, "port", &UserOption::default_value, OptionDefault(std::int64_t{5432}));
    EXPECT_EQ(list[1].default_value, OptionDefault(std::int64_t{5432}));
    EXPECT_EQ(list[2].default_value, OptionDefault(std::int64_t{5432}));
    EXPECT_FALSE(list[0].default_value.has_value());
    // The presets themselves never change: a list is the caller's own copy.
    EXPECT_FALSE(port_option().default_value.has_value());
    EXPECT_FALSE(net_options()[1].default_value.has_value());

    // A name that matches nothing is no error and leaves the list as it was. The host option still
    // has required set to true.
    change_option(list, "nobody", &UserOption::required, false);
    EXPECT_TRUE(list[0].required);

    // This form names the field by text and takes the value as JSON, where the calls above use a
    // member pointer and a typed value.
    change_option(list, "host", "display_name", "Хост");
    change_option(list, "host", "options", Json{{"a", "b"}});
    EXPECT_EQ(list[0].display_name, "Хост");
    EXPECT_EQ(list[0].options, util::JsonObject({{"a", "b"}}));
    // With the text form a wrong field name shows up only at run time, as std::invalid_argument. A
    // value the field cannot hold, such as an array for a boolean, gives the same exception type.
    EXPECT_THROW(change_option(list, "host", "colour", "red"), std::invalid_argument);
    EXPECT_THROW(change_option(list, "host", "required", Json::array()), std::invalid_argument);
}

TEST(UserSettingsTable, OptionsInOrder) {
    const auto& table = user_options();
    const struct {
        const char* name;
        const char* type;
        bool user_write;
    } expected[] = {
        {"port", "int", false},           {"logfile", "show_file", false},
        {"state_db", "file_path", false}, {"have_default_password", "bool", false},
        {"query_max_rows", "int", true},  {"meta_query_size", "int", true},
        {"preview_size", "int", true},    {"log_level", "choice", true},
        {"vaz_on_disk", "bool", true},
    };
    // This must be an ASSERT: with a longer table the loop below would read past the end of
    // expected.
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(util::enum_text(table[i].value_type), expected[i].type) << table[i].name;
        EXPECT_EQ(table[i].user_write, expected[i].user_write) << table[i].name;
    }
    // Index 7 is log_level, the eighth row above, so this check depends on the order just
    // verified. The whole record is compared, including the members that are written as null.
    EXPECT_EQ(
        util::to_json(table[7]),
        Json({{"name", "log_level"},
              {"display_name",
               "Уровень логирования. Требуется перезапуск прокси чтобы изменения подействовали"},
              {"doc", nullptr},
              {"value_type", "choice"},
              {"options", {{"debug", "debug"}, {"info", "info"}, {"error", "error"}}},
              {"call", nullptr},
              {"call_params", nullptr},
              {"required", false},
              {"user_write", true},
              {"hide_value", false},
              {"hidden", false},
              {"default_value", nullptr}}));
    // Repeated calls give the same table object, not a new copy.
    EXPECT_EQ(&user_options(), &table);
}

}  // namespace
}  // namespace vexa::models
