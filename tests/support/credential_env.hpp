#pragma once
// A test's own installation for the credential store: the foundation's temporary home folder,
// a debug log in the working directory (LoggedTest), a new state database with the credential
// tables and the default item, the basic credential kinds registered, and key material derived with
// few rounds (once per test program; the value of the key does not matter to these tests).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/security.hpp"
#include "support/log_env.hpp"

namespace vexa::test {

//! Rounds of the test key derivations: enough to be PBKDF2, few enough to be instant.
inline constexpr unsigned k_test_key_iterations = 1000;

//! Key material with the built-in salt and the installation password "test installation",
//! derived once per test program.
const core::security::KeyMaterial& test_key_material();

class CredentialTest : public LoggedTest {
  protected:
    void SetUp() override;
    //! Attaches the state database at `path` (created with the credential tables and the
    //! default item when new), as start-up leaves it.
    static void open_installation(const std::filesystem::path& path);

    //! An installation of its own: a data folder with its key files and its state database.
    struct Installation {
        std::filesystem::path data_dir;
        core::security::KeyMaterial keys;
    };
    //! A new installation in the folder `name` of the test's temporary folder, its key
    //! material loaded from its (new) key files with few rounds.
    Installation make_installation(const std::string& name) const;
    //! Switches to `site` as a start does: its key material, then its state database.
    static void use(const Installation& site);
    //! The export key that `password` gives on the installation in use (few rounds).
    static std::string password_key(std::string_view password);
};

}  // namespace vexa::test
