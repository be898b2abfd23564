/*
 * Builds the table of the service's own HTTP routes and holds the handlers behind it. The handlers
 * keep nothing between calls: each asks the settings module, or reads the log file, when its
 * request comes, and answers with JSON. Refusals leave as exceptions rather than as responses.
 * Reading the settings form and editing it meet in the option names, which are the keys of the
 * settings' JSON form. The log route passes the whole file through the line splitter at the end.
 */
#include "app/service_routes.hpp"

#include <cstddef>

#include "compat.hpp"
#include "http/exceptions.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "models/user_settings.hpp"
#include "sqlengines/vaz.hpp"
#include "util/error.hpp"
#include "util/input_file.hpp"
#include "util/utf8.hpp"
#include "vexa_config.hpp"

namespace vexa::app {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

Json status_ok() { return {{"status", "ok"}}; }

// A day of debug records stays well below it.
constexpr std::size_t k_log_read_limit = std::size_t{256} << 20;

http::Response get_log_records(const std::string& path) {
    // The result is not used, so this check can refuse a path only by throwing, and it does so
    // before the path is compared with the log's or opened.
    check_path_text(path);
    // A log placed among the other private files (by the settings) is not served either.
    if (!is_log_file(path, settings()->logfile) || PrivatePaths().contains_other_than_log(path)) {
        throw models::KnownError("Access denied: only the log file and its copies can be read",
                                 nullptr, 403);
    }
    const std::string content = util::read_file(path, k_log_read_limit);
    // The text goes out as JSON strings, which must be UTF-8, so one bad sequence anywhere fails
    // the whole request, not just its line.
    if (auto bad = util::utf8_decode_error(content)) throw util::UnicodeDecodeError(*bad);
    Json lines = Json::array();
    for (std::string& line : split_lines(content)) lines.push_back(std::move(line));
    return http::json_response(lines);
}

http::Response about(http::Args&) {
    return http::json_response(
        {{"name", "Плагин Ondrel Данные"},
         {"description",
          "предназначен для работы с данными облачных СУБД непосредственно из табличного "
          "редактора"},
         {"vendor", "ООО Kestrum"},
         {"support", {{"mail", k_support_mail}, {"tg", k_support_tg}}},
         {"version", k_version}});
}

http::Response get_main_data_folder(http::Args&) {
    // A relative data folder is resolved against the working directory; "." and ".." are then
    // folded in the text alone, without following links.
    return http::json_response(fs::absolute(get_data_dir()).lexically_normal().string());
}

http::Response get_config(http::Args&) { return http::json_response(util::to_json(*settings())); }

// A settings value as an option's default: kept as the JSON type it has.
std::optional<models::OptionDefault> option_default(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_string()) return value.get<std::string>();
    // Null, fractional, array and object values end here: the option then carries no default.
    return std::nullopt;
}

http::Response get_settings(http::Args&) {
    const Json fields = util::to_json(*settings());
    std::vector<models::UserOption> options = models::user_options();
    for (models::UserOption& option : options) {
        const auto field = fields.find(option.name);
        // This also overwrites whatever default the option came with: a name that is absent from
        // the settings leaves it empty.
        option.default_value = field == fields.end() ? std::nullopt : option_default(field.value());
    }
    return http::json_response(util::to_json(options));
}

http::Response update_settings(http::Args&) {
    // The qualifier matters: a plain update_settings here would name this handler, not the
    // settings module's function.
    vexa::update_settings();
    return http::json_response(status_ok());
}

http::Response edit_settings(const util::JsonObject& edited) {
    // Taken before the edit, as the comparison at the end needs the old value.
    const bool vaz_on_disk = settings()->vaz_on_disk;
    const Json changes = util::to_json(edited);
    // Only the levels the form offers: another text would be written back and kept, while the
    // log ignores it.
    if (const auto level = changes.find("log_level");
        level != changes.end() && level->is_string() &&
        !level_of_setting(level->get_ref<const std::string&>())) {
        // Thrown before anything is changed, so the other settings in the same body are not
        // applied either. A log_level that is not a string passes this test and is left to the
        // edit below.
        throw http::RequestValidationError(
            {util::ErrorDetail{"literal_error",
                               Json::array({"body", "log_level"}),
                               "Input should be 'debug', 'info' or 'error'",
                               *level,
                               {{"expected", "'debug', 'info' or 'error'"}}}});
    }
    std::optional<std::string> failure;
    try {
        failure = vexa::edit_settings(changes);
    } catch (const util::ValidationError& error) {
        // A value of the wrong type is the caller's: refused at its setting's place in the body.
        std::vector<util::ErrorDetail> problems = error.errors();
        // For example, a problem located at ["port"] is reported at ["body", "port"].
        for (util::ErrorDetail& problem : problems) problem.loc.insert(problem.loc.begin(), "body");
        throw http::RequestValidationError(std::move(problems));
    }
    if (failure) {
        // The new settings are in force for this run; the user learns of the file from the log.
        error_log("cannot write the user settings file: " + *failure);
    }
    // An edit that leaves the flag as it was, say true before and after, skips the new set-up.
    if (settings()->vaz_on_disk != vaz_on_disk) sqlengines::init_vaz();
    return http::json_response(status_ok());
}

http::Response ping(http::Args&) { return http::json_response(status_ok()); }

}  // namespace

http::RouteTable service_routes() {
    http::RouteTable table;
    const auto path = http::query<std::string>("path");
    // The one parameter object both declares the query value and looks it up in the arguments. The
    // handler copies it, since the table outlives this function's locals.
    table.add({.method = "GET",
               .path = "/show_file_content",
               .name = "getLogRecords",
               .handler = [=](http::Args& a) { return get_log_records(a[path]); },
               .params = {path}});
    table.add({.method = "GET", .path = "/about", .name = "about", .handler = about});
    table.add({.method = "GET",
               .path = "/mainfolder",
               .name = "getMainDataFolder",
               .handler = get_main_data_folder});
    table.add({.method = "GET",
               .path = "/config",
               .name = "get_config",
               .handler = get_config,
               .description = "Return proxy configuration"});
    table.add({.method = "GET",
               .path = "/get_settings",
               .name = "get_settings",
               .handler = get_settings});
    table.add({.method = "GET",
               .path = "/update_settings",
               .name = "update_settings",
               .handler = update_settings});
    const auto edited = http::body<util::JsonObject>("settings");
    table.add({.method = "POST",
               .path = "/edit_settings",
               .name = "edit_settings",
               .handler = [=](http::Args& a) { return edit_settings(a[edited]); },
               .params = {edited}});
    table.add({.method = "GET", .path = "/ping", .name = "ping", .handler = ping});
    return table;
}

// For example, "a\r\nb\rc" gives "a\n", "b\n" and "c".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            line += c;
            continue;
        }
        // Steps over the LF of a CR LF pair, which would otherwise add an empty line of its own.
        // The length test comes first because a CR may be the last character.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        line += '\n';
        lines.push_back(std::move(line));
        // A moved-from string has no promised content, so it is emptied before the next line is
        // gathered.
        line.clear();
    }
    // A text that ends with a line end leaves nothing here: "a\n" is one line, not two.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace vexa::app
