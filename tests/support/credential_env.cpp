/*
 * Sets up the key material and state database that credential tests run on, and lets a test create
 * further installations and switch between them. Key material is process-wide state, put in place
 * before the database is opened, both in SetUp() and in use().
 */
#include "support/credential_env.hpp"

#include <sstream>

#include "auth_engines/basic.hpp"
#include "catalogue/auth_base.hpp"
#include "state_database.hpp"

namespace vexa::test {

const core::security::KeyMaterial& test_key_material() {
    // A function-local static, so the slow derivation runs on the first call only.
    static const core::security::KeyMaterial material{
        std::string(core::security::default_salt),
        core::get_key("test installation", core::security::default_salt, k_test_key_iterations),
        std::nullopt};
    return material;
}

void CredentialTest::SetUp() {
    LoggedTest::SetUp();
    // Registering again replaces each class by an equal one.
    auth_engines::register_basic();
    core::security::set_key_material(test_key_material());
    open_installation(work() / "state.db");
}

void CredentialTest::open_installation(const std::filesystem::path& path) {
    init_state_db(path);
    // The tables must exist before create_default() adds its item.
    catalogue::auth_base::init_tables();
    state_db()->update_user_version();
    catalogue::auth_base::create_default();
}

CredentialTest::Installation CredentialTest::make_installation(const std::string& name) const {
    Installation site{temp_ / name, {}};
    std::filesystem::create_directories(site.data_dir);
    // Takes the loader's messages, which are dropped.
    std::ostringstream lines;
    site.keys = core::security::load_key_material(site.data_dir, lines, k_test_key_iterations);
    return site;
}

void CredentialTest::use(const Installation& site) {
    core::security::set_key_material(site.keys);
    open_installation(site.data_dir / "state.db");
}

std::string CredentialTest::password_key(std::string_view password) {
    // Uses the current salt, so call use() first for another installation.
    return core::get_key(password, core::security::salt(), k_test_key_iterations);
}

}  // namespace vexa::test
