#pragma once
// The key material of one installation: the salt of every key derivation, the installation key
// `encryption_key` that protects stored secrets, and the default export key. They come from the
// key files of the data folder (salt.txt, main_key.txt, export_key.txt), are loaded once at
// start-up by init_key_material() (the key derived beside the rest of the start) and stay fixed for
// the life of the process.
//
// The values are one immutable snapshot behind a shared pointer, swapped as a whole: start-up
// installs it once, before any request; tests install their own (set_key_material), derived
// with few rounds once per test program. Reading is thread-safe. Nothing here logs a value; the
// diagnostic lines of the load go to the given stream (standard output at start-up).

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/crypto.hpp"

namespace vexa::core::security {

//! The built-in salt, the same in every build: the salt of every installation without salt.txt.
inline constexpr std::string_view default_salt = "vexaproxysaltkey";

//! The key material in force.
struct KeyMaterial {
    std::string salt;            //!< bytes; default_salt or the whole of salt.txt
    std::string encryption_key;  //!< the installation key: get_key(password, salt), 44 chars
    std::optional<std::string> default_export_key;  //!< the whole of export_key.txt, if any
};

//! How the log shows key material: never its values.
std::string log_repr(const KeyMaterial& material);

//! Loads the key material from the key files in `data_dir`, in this order, printing one line
//! each to `out`:
//!  1. salt.txt, whole, as bytes; missing: "no salt file" and the built-in salt;
//!  2. main_key.txt, whole, as text (line ends read as "\n"): "Loading main key from <path>";
//!     missing: "Generating new key", and a new password of 22 URL-safe base64 characters (16
//!     random bytes) is written to it, alone, with permission bits 0600; then the installation
//!     key is derived from the password and the salt with `iterations` rounds;
//!  3. export_key.txt, whole, as bytes; missing: "no default export key file".
//! The password is never printed. Throws std::filesystem::filesystem_error or
//! std::runtime_error when a key file cannot be read or main_key.txt cannot be written.
[[nodiscard]] KeyMaterial load_key_material(const std::filesystem::path& data_dir,
                                            std::ostream& out,
                                            unsigned iterations = k_key_iterations);

//! Start-up's call: reads the key files of the data folder (compat's get_file_path) as
//! load_key_material() does, its lines on standard output, and starts the derivation of the
//! installation key with the full iteration count on a thread of its own, the one slow step of
//! the start; key_material() waits for it. Throws what reading the key files throws.
void init_key_material();

//! Installs `material` as the key material in force.
void set_key_material(KeyMaterial material);

//! The key material in force, once the derivation init_key_material() started has ended.
//! Throws std::logic_error before any is installed, and the derivation's error if it failed.
[[nodiscard]] std::shared_ptr<const KeyMaterial> key_material();

//! Shorthands for the fields of key_material(); they throw as key_material() does.
[[nodiscard]] std::string salt();
[[nodiscard]] std::string encryption_key();
[[nodiscard]] std::optional<std::string> default_export_key();

//! Encrypts, in place, the entries "password" and then "user" of the object `record` under the
//! installation key; other entries and null values stay as they are. Throws util::TypeError for
//! such an entry that is not a text, and what crypto's encrypt throws.
void encrypt_record(nlohmann::ordered_json& record);

}  // namespace vexa::core::security
