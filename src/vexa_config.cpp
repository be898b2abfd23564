/*
 * Keeps the current settings as an immutable shared record, and loads, edits and saves them.
 * update_settings() layers the user file over the default file, builds a record and publishes it;
 * edit_settings() does the same from the current record and then saves. Readers call settings()
 * and hold a snapshot that later changes do not touch. g_change_mutex puts changes in sequence,
 * while g_paths_mutex guards only the paths. init_settings() fixes those paths before the first
 * load.
 */
#include "vexa_config.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "compat.hpp"
#include "console.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/known_error.hpp"
#include "util/text_forms.hpp"
#include "util/utf8.hpp"

namespace vexa {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The file paths derive from user_dir, so build the three together with paths_for().
struct Paths {
    fs::path user_dir;
    fs::path user_setting_path;
    fs::path log_path;
};

Paths paths_for(fs::path user) {
    Paths paths{std::move(user), {}, {}};
    paths.user_setting_path = paths.user_dir / user_setting_file;
    paths.log_path = paths.user_dir / "vexa_back.log";
    return paths;
}

std::mutex g_paths_mutex;
std::optional<Paths> g_paths;  // guarded by g_paths_mutex; set by init_settings

Paths current_paths() {
    {
        std::scoped_lock lock(g_paths_mutex);
        if (g_paths) return *g_paths;
    }
    // Until init_settings() has run, the paths are worked out afresh on each call and not stored.
    // The lock is already released here.
    return paths_for(get_user_dir());
}

// Null until a record is published or settings() installs the defaults. Replace the pointer; never
// change the record behind it.
std::atomic<std::shared_ptr<const VexaProxySettings>> g_settings;
// Serialises loads, edits and writes of the user file, so that the file matches the record.
std::recursive_mutex g_change_mutex;

std::string os_error_text(int error, const fs::path& path) {
    return util::os_error_text(error, path.string());
}

// The position of a parse problem as Python's JSON decoder reports it.
std::string json_position(std::string_view text, std::size_t byte) {
    byte = std::min(byte, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < byte; pos += util::decode_utf8(text, pos).length) {
        ++chars;
        if (text[pos] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
           std::to_string(chars) + ")";
}

// Python's wording of what nlohmann's parser reports.
std::string json_error_text(std::string_view text, const Json::parse_error& error) {
    const std::string what = error.what();
    auto has = [&](const char* part) { return what.find(part) != std::string::npos; };
    const char* reason = "Expecting value";
    // The order of the tests matters: "parsing object" is also part of the key and separator
    // messages, so those two must be tried first.
    if (has("; expected end of input")) {
        reason = "Extra data";
    } else if (has("parsing object key")) {
        reason = "Expecting property name enclosed in double quotes";
    } else if (has("parsing object separator")) {
        reason = "Expecting ':' delimiter";
    } else if (has("parsing object") || has("parsing array")) {
        reason = "Expecting ',' delimiter";
    } else if (has("control character")) {
        reason = "Invalid control character at";
    } else if (has("missing closing quote")) {
        reason = "Unterminated string starting at";
    } else if (has("after backslash") || has("\\u")) {
        reason = "Invalid \\escape";
    }
    // The parser counts bytes from 1, json_position() from 0. A count of 0 stays 0 instead of
    // wrapping around.
    const std::size_t at = error.byte > 0 ? error.byte - 1 : 0;
    return std::string(reason) + ": " + json_position(text, at);
}

// The JSON object in a settings file; the error's text when it cannot be read or parsed.
struct FileContent {
    Json object;
    std::optional<std::string> error;
};

// Each failure comes back as an empty object with an error text, so a caller can report the
// problem and still use the object.
FileContent read_settings_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // errno may be unset after a failed open, so EIO stands in to avoid reporting error 0.
    if (!in) return {Json::object(), os_error_text(errno != 0 ? errno : EIO, path)};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {Json::object(), os_error_text(EIO, path)};
    if (auto bad = util::utf8_decode_error(text)) return {Json::object(), *bad};
    if (text.starts_with("\xEF\xBB\xBF")) {
        // Python reads the mark as a character that no JSON text may start with.
        return {Json::object(),
                "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"};
    }
    try {
        Json value = Json::parse(text);
        // Arrays, numbers and other valid JSON are refused because the callers look settings up by
        // name.
        if (!value.is_object()) {
            return {Json::object(), "the settings file " + path.string() + " holds no JSON object"};
        }
        return {std::move(value), std::nullopt};
    } catch (const Json::parse_error& e) {
        return {Json::object(), json_error_text(text, e)};
    }
}

// An existing regular file: a folder of that name counts as absent.
bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    // With an error code argument, a missing or unreadable path gives false instead of an
    // exception.
    return fs::is_regular_file(path, ec);
}

// Builds a record from the mapping over the record's defaults.
VexaProxySettings build(const Json& mapping) { return util::from_json<VexaProxySettings>(mapping); }

void make_current(VexaProxySettings record) {
    g_settings.store(std::make_shared<const VexaProxySettings>(std::move(record)));
}

// Values an edit may not set, though their type fits: a preview of a negative number of rows,
// and a default row limit that caps no query (0 and less read as no limit at all).
void check_edited_values(const VexaProxySettings& record, const Json& changes) {
    auto refuse = [](const std::string& name, std::string_view rule, std::int64_t value) {
        throw util::KnownError("The setting " + name + " must be " + std::string(rule),
                               Json{{"setting", name}, {"value", value}});
    };
    // Only names present in the edit are checked, so a value already loaded from a file does not
    // block a change to another setting.
    if (changes.contains("preview_size") && record.preview_size < 0) {
        refuse("preview_size", "0 or more", record.preview_size);
    }
    if (changes.contains("query_max_rows") && record.query_max_rows <= 0) {
        refuse("query_max_rows", "greater than 0", record.query_max_rows);
    }
}

}  // namespace

bool is_user_writable(std::string_view name) {
    return std::find(user_writable_settings.begin(), user_writable_settings.end(), name) !=
           user_writable_settings.end();
}

fs::path user_dir() { return current_paths().user_dir; }

fs::path user_setting_path() { return current_paths().user_setting_path; }

fs::path log_path() { return current_paths().log_path; }

void init_settings() {
    {
        std::scoped_lock lock(g_paths_mutex);
        // The lock must end before update_settings(), which takes this non-recursive mutex again
        // through user_setting_path() and would otherwise deadlock.
        g_paths = paths_for(get_user_dir());
    }
    update_settings();
}

std::shared_ptr<const VexaProxySettings> settings() {
    auto current = g_settings.load();
    if (current) return current;
    std::shared_ptr<const VexaProxySettings> defaults = std::make_shared<VexaProxySettings>();
    // Another thread may have set the settings meanwhile; its record wins.
    if (g_settings.compare_exchange_strong(current, defaults)) return defaults;
    return current;
}

void update_settings() {
    std::scoped_lock lock(g_change_mutex);
    Json mapping = Json::object();
    const fs::path default_path(default_setting_path);
    if (names_regular_file(default_path)) {
        print_line("Using default settings file " + std::string(default_setting_path));
        FileContent content = read_settings_file(default_path);
        if (content.error) print_line(*content.error);
        // The default file may set any field, whereas the user file below contributes only the
        // names in user_writable_settings. A name found in both takes the user's value.
        mapping = std::move(content.object);
    }
    const fs::path user_path = user_setting_path();
    if (names_regular_file(user_path)) {
        print_line("Using user settings file " + user_path.string());
        FileContent content = read_settings_file(user_path);
        if (content.error) print_line(*content.error);
        for (const std::string_view name : user_writable_settings) {
            const std::string key(name);
            if (content.object.contains(key)) mapping[key] = content.object[key];
        }
    }
    // If this throws, nothing has been published yet and the previous settings stay current.
    VexaProxySettings record = build(mapping);
    std::error_code ec;
    // Assigned after the build, so the presence of the key file decides this field whatever the
    // settings files say.
    record.have_default_password = fs::exists(get_file_path("export_key.txt"), ec);
    make_current(std::move(record));
}

// Writes the user-writable fields of the current record and returns the error text, or none on
// success.
std::optional<std::string> write_user_settings() {
    std::scoped_lock lock(g_change_mutex);
    const Json fields = util::to_json(*settings());
    Json object = Json::object();
    for (const std::string_view name : user_writable_settings) {
        const std::string key(name);
        if (fields.contains(key)) object[key] = fields[key];
    }
    const std::string text = util::dump_indent2(object);
    const fs::path path = user_setting_path();
    // The text goes to a neighbouring file that is then renamed over the real one, so a failed
    // write leaves the old settings file as it was.
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return os_error_text(errno != 0 ? errno : EIO, temporary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk may show up only now; the stream must be
        // tested after this call.
        out.close();
        if (!out) {
            const int error = errno != 0 ? errno : EIO;
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return os_error_text(error, path);
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return os_error_text(ec.value(), path);
    }
    return std::nullopt;
}

std::optional<std::string> edit_settings(const Json& changes) {
    std::scoped_lock lock(g_change_mutex);
    // Starting from all current fields keeps the values that the edit does not mention.
    Json fields = util::to_json(*settings());
    if (changes.is_object()) {
        for (const std::string_view name : user_writable_settings) {
            const std::string key(name);
            // Names outside the writable list are skipped without an error.
            if (fields.contains(key) && changes.contains(key)) fields[key] = changes.at(key);
        }
    }
    VexaProxySettings record = build(fields);
    // A refused value throws here, before either the current record or the file has changed.
    check_edited_values(record, changes);
    make_current(std::move(record));
    // Comes after make_current() because it saves what settings() returns. It locks g_change_mutex
    // a second time on this thread, which is why that mutex is recursive.
    return write_user_settings();
}

}  // namespace vexa
