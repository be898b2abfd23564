#pragma once
// The service's settings. Three layers, a later one winning: the defaults of VexaProxySettings;
// "default_settings.json" in the working directory (any field); "user_settings.json" in the user
// folder (only the user-writable settings below). Editing changes only user-writable settings
// and writes all of them back to the user file.
//
// The current settings are one immutable snapshot: settings() hands out a shared pointer to it,
// and a reload or an edit builds a complete new record and swaps it in as a whole, so a reader
// sees the old record or the new one, never a mixture. A part that needs several settings for
// one operation takes the snapshot once. Reloads and edits are serialised with each other.
//
// init_settings() is start-up's call: it fixes the paths below from the home folder and loads
// the settings. The diagnostic lines of a load ("Using default settings file ...", the text of
// a file's error) go to standard output. A log_level outside "debug", "info" and "error" is kept
// as it is; the log and the server fall back to their defaults at the next start.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa {

//! The program version, printed at start and reported by the service routes.
inline constexpr std::string_view k_version = "09.26.11.02";
//! The state-database schema version that this build writes.
inline constexpr int app_database_version = 2;
//! The default settings file, relative to the working directory of each load.
inline constexpr std::string_view default_setting_path = "default_settings.json";
inline constexpr std::string_view user_setting_file = "user_settings.json";

//! The settings a user may change, in the order the user settings file lists them; the options
//! table of the settings (app::user_options()) marks these user_write.
inline constexpr std::array<std::string_view, 5> user_writable_settings = {
    "query_max_rows", "meta_query_size", "preview_size", "log_level", "vaz_on_disk"};
//! Whether `name` is one of user_writable_settings.
[[nodiscard]] bool is_user_writable(std::string_view name);

//! The user folder fixed by init_settings() (before it: computed from the home folder now).
std::filesystem::path user_dir();
//! user_dir() / "user_settings.json".
std::filesystem::path user_setting_path();
//! user_dir() / "vexa_back.log": the default of VexaProxySettings::logfile.
std::filesystem::path log_path();

struct VexaProxySettings {
    std::int64_t port = 55080;
    std::string logfile = log_path().string();
    std::string state_db = "state.db";
    std::int64_t query_max_rows = 1'000'000;
    std::string log_level = "debug";
    //! Whether the default export key file exists in the data folder; recomputed by each load.
    bool have_default_password = false;
    std::int64_t meta_query_size = 100;
    std::int64_t preview_size = 1000;
    bool vaz_on_disk = false;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "logfile", .computed_default = true},
    };
};
BOOST_DESCRIBE_STRUCT(VexaProxySettings, (),
                      (port, logfile, state_db, query_max_rows, log_level, have_default_password,
                       meta_query_size, preview_size, vaz_on_disk))

//! Fixes user_dir() and the paths after it from the current home folder, then runs
//! update_settings(). Start-up calls it once, after setup_data_directory(); tests call it again
//! for another home folder. Throws what update_settings() throws.
void init_settings();

//! The current settings. Before init_settings(): the record's defaults.
std::shared_ptr<const VexaProxySettings> settings();

//! Loads the three layers and makes the result current. Throws util::ValidationError when a
//! value does not fit its field; the current settings then stay as they were. A file that
//! cannot be read or parsed is reported on standard output and its layer skipped.
void update_settings();

//! Writes the user-writable settings of the current record to user_setting_path() (two spaces
//! of indentation, non-ASCII as it is), through a temporary file that then takes its name.
//! Returns the error's text when the file cannot be written, none on success.
std::optional<std::string> write_user_settings();

//! Applies the user-writable settings found in `changes` (an object of setting names to values;
//! other keys are ignored), makes the result current and writes the user file. Throws, before
//! anything changes, util::ValidationError when a value does not fit its field, and
//! util::KnownError (400, info {"setting", "value"}) when it sets preview_size below 0 or
//! query_max_rows to 0 or less. Returns what write_user_settings() returns.
std::optional<std::string> edit_settings(const nlohmann::ordered_json& changes);

}  // namespace vexa
