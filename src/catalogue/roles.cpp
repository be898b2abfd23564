/*
 * Gathers the identity of the running user and the installation's role model into one record,
 * publishes it, and answers from it whether free SQL is allowed. The record and the engine-kind
 * lookup each sit behind an atomic shared pointer, so a reader keeps the snapshot it loaded while
 * another thread stores a new one. The access check reads the record first and turns to the
 * connection store and the lookup when role model, role and a given kind leave the answer open.
 */
#include "catalogue/roles.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "catalogue/connection_store.hpp"
#include "compat.hpp"

namespace vexa::catalogue::roles {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What an installation supplies in role_model.json.
struct InstallationRoles {
    std::optional<std::string> role_model;
    std::optional<std::string> org_pub_key;
    std::optional<std::string> org_pvt_key;

    bool log_hides(std::string_view field) const { return field == "org_pvt_key"; }
};
BOOST_DESCRIBE_STRUCT(InstallationRoles, (), (role_model, org_pub_key, org_pvt_key))

std::atomic<std::shared_ptr<const RoleSettings>> g_settings;

// Null until set_engine_kind_lookup() stores something. The function is held through a pointer
// because std::atomic needs a trivially copyable type, which std::function is not.
std::atomic<std::shared_ptr<const EngineKindLookup>> g_lookup;

// The JSON value of a file, or none when the file does not exist.
std::optional<Json> read_json_file(const fs::path& path) {
    // A missing file and an unreadable one are kept apart: treating an unreadable role_model.json
    // as missing would leave the role model none, and the check would then let everything through.
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Json::parse(in);
}

// A member of a users.json entry: a text or none.
std::optional<std::string> entry_text(const Json& entry, const char* member) {
    auto it = entry.find(member);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        throw std::invalid_argument(std::string("users.json: \"") + member +
                                    "\" of a user is not a text");
    }
    return it->get<std::string>();
}

// Checks that each entry is an object with a name, also for other users, but reads the remaining
// members of matching entries alone. A later match overwrites all four fields, with none where it
// lacks a member: after {"role": "dev"}, a second entry of the same name without a role leaves
// role none.
void read_users(const Json& data, std::string_view user_name, RoleSettings& settings) {
    if (!data.is_object() || !data.contains("users")) return;
    const Json& users = data["users"];
    if (!users.is_array()) throw std::invalid_argument("users.json: \"users\" is not an array");
    for (const Json& entry : users) {
        if (!entry.is_object()) throw std::invalid_argument("users.json: a user is not an object");
        const std::optional<std::string> name = entry_text(entry, "name");
        if (!name) throw std::invalid_argument("users.json: a user has no \"name\"");
        if (*name != user_name) continue;
        settings.user_pub_key = entry_text(entry, "public");
        settings.user_pvt_key = entry_text(entry, "private");
        settings.user_pub_sign = entry_text(entry, "signature");
        settings.role = entry_text(entry, "role");
    }
}

std::string login_name() {
    for (const char* variable : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    // getpwuid() returns storage that later calls may overwrite; the name is copied into the
    // returned string at once.
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    throw std::runtime_error("the login name of the running user is unknown");
}

std::string node_name() {
    utsname names{};
    if (::uname(&names) != 0) return "";
    return names.nodename;
}

// The last component of the home folder, also when its path ends in a separator.
std::string home_user_name() {
    fs::path home = get_home_dir();
    // "/home/ann/" has an empty last component, so one step up gives "/home/ann" and then "ann".
    // The root test ends the loop for "/", whose parent is itself.
    while (home.has_parent_path() && !home.has_filename() && home != home.root_path()) {
        home = home.parent_path();
    }
    return home.filename().string();
}

std::optional<models::ConnectionKind> engine_kind(std::string_view engine) {
    // The local pointer keeps the function alive during the call even if another lookup is stored
    // meanwhile. The second test below is for an empty std::function, which would throw when
    // called.
    const std::shared_ptr<const EngineKindLookup> lookup = g_lookup.load();
    if (!lookup || !*lookup) return std::nullopt;
    return (*lookup)(engine);
}

}  // namespace

RoleSettings load_role_settings(const fs::path& etc_dir, std::string_view user_name,
                                std::string author) {
    RoleSettings settings;
    if (auto data = read_json_file(etc_dir / "role_model.json")) {
        auto installation = util::from_json<InstallationRoles>(*data);
        settings.role_model = std::move(installation.role_model);
        settings.org_pub_key = std::move(installation.org_pub_key);
        settings.org_pvt_key = std::move(installation.org_pvt_key);
    }
    if (auto data = read_json_file(etc_dir / "users.json")) read_users(*data, user_name, settings);
    settings.author = std::move(author);
    return settings;
}

std::string author_line() { return login_name() + " on " + node_name(); }

void init_role_settings() {
    set_role_settings(load_role_settings(get_etc_dir(), home_user_name(), author_line()));
}

void set_role_settings(RoleSettings settings) {
    // The record is complete before it is stored, so readers see the old settings or the new ones,
    // not a mixture.
    g_settings.store(std::make_shared<const RoleSettings>(std::move(settings)));
}

std::shared_ptr<const RoleSettings> role_settings() {
    // Stands in while nothing is installed, so callers can dereference the result without a null
    // test.
    static const auto empty = std::make_shared<const RoleSettings>();
    auto settings = g_settings.load();
    return settings ? settings : empty;
}

void set_engine_kind_lookup(EngineKindLookup lookup) {
    g_lookup.store(std::make_shared<const EngineKindLookup>(std::move(lookup)));
}

// A none never equals a text, so a role model of none passes at the first test, while a role of
// none under "user/dev" goes on to the connection. From there, whatever cannot be resolved to a
// kind is refused.
bool check_role_access(const RoleAccessQuery& query) {
    const auto settings = role_settings();
    if (settings->role_model != k_user_dev) return true;
    if (settings->role == k_dev) return true;
    if (query.connection_kind) return *query.connection_kind != models::ConnectionKind::sql;
    std::string engine;
    if (query.connection_engine) {
        engine = *query.connection_engine;
    } else if (query.connection_id) {
        std::optional<std::string> stored = connection_store::get_engine(*query.connection_id);
        if (!stored) return false;
        engine = std::move(*stored);
    } else {
        return false;
    }
    const std::optional<models::ConnectionKind> kind = engine_kind(engine);
    return kind && *kind != models::ConnectionKind::sql;
}

}  // namespace vexa::catalogue::roles
