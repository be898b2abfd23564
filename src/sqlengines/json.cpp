/*
 * Defines an engine that reads .json files with DuckDB's read_json: it takes the file engine
 * base's class and option form, adds two reader options of its own, and enters the result in the
 * engine registry.
 */
#include "sqlengines/json.hpp"

namespace vexa::sqlengines {

std::string_view EngineConnectionJson::load_function() const { return "read_json"; }

// Each name here equals the name of an option record below; renaming one side alone would part the
// argument from its option.
std::vector<std::string> EngineConnectionJson::load_function_params() const {
    return {"auto_detect", "records"};
}

const models::UserOption& auto_detect_option() {
    static const models::UserOption option = [] {
        models::UserOption o;
        o.name = "auto_detect";
        o.display_name = "Auto Detect";
        o.doc =
            "Whether to auto-detect the names of the keys and data types of the values "
            "automatically";
        o.value_type = models::OptionValueType::bool_;
        o.default_value = true;
        return o;
    }();
    return option;
}

const models::UserOption& records_option() {
    static const models::UserOption option = [] {
        models::UserOption o;
        o.name = "records";
        o.display_name = "Records";
        o.value_type = models::OptionValueType::choice;
        // The choices are texts and not booleans, because auto is a third state beside true and
        // false.
        o.options = util::JsonObject{{"auto", "auto"}, {"true", "true"}, {"false", "false"}};
        o.default_value = std::string("auto");
        return o;
    }();
    return option;
}

std::vector<models::UserOption> json_options() {
    std::vector<models::UserOption> options = duckdb_file_options();
    options.push_back(auto_detect_option());
    options.push_back(records_option());
    return options;
}

core::EngineClass json_engine_class() {
    core::EngineClass engine =
        file_engine_class<EngineConnectionJson>({.class_name = "EngineConnectionJson",
                                                 .name = "json",
                                                 .display_name = "JSON Files",
                                                 .icon_file = "json.svg",
                                                 .extension = "json"});
    // Set after file_engine_class has filled the class, so that the form with the two JSON records
    // is the one that stays.
    engine.options = json_options;
    return engine;
}

void register_json() { core::engine_registry().register_engine(json_engine_class()); }

}  // namespace vexa::sqlengines
