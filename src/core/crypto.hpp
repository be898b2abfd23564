#pragma once
// Every cryptographic operation of the service, as stateless functions on OpenSSL 3: deriving a
// symmetric key from a password (PBKDF2-HMAC-SHA256), encrypting short texts under such a key
// (Fernet, stored once more in URL-safe base64), standard base64 for signature texts, and ECDSA
// signatures over SHA-256 with PEM keys. Byte strings and texts are both held in std::string
// (texts as UTF-8); wherever a text or bytes may be given, the bytes are used as they are.
// Nothing here logs, keeps state or needs a lock: every function may run on any thread.
//
// Failures are standard exceptions: std::invalid_argument for input that cannot be used (a key
// that is not a key, text that is not base64 or not UTF-8, an unreadable PEM key),
// std::runtime_error when OpenSSL itself fails. A token that does not decrypt is no exception:
// it is an empty optional.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::core {

//! PBKDF2 rounds of get_key; one derivation costs a good part of a second, so callers derive once.
inline constexpr unsigned k_key_iterations = 1'200'000;

//! The symmetric key for `password` and `salt`: PBKDF2-HMAC-SHA256 of the password's bytes with
//! `iterations` rounds and 32 bytes of output, in URL-safe base64 with padding (44 characters,
//! ending in "="). Deterministic. `iterations` other than the default is for tests that do not
//! need the installation's key value. Requires iterations >= 1 (std::invalid_argument).
[[nodiscard]] std::string get_key(std::string_view password, std::string_view salt,
                                  unsigned iterations = k_key_iterations);

//! The stored form of the text `s` under the symmetric `key`: a Fernet token with the current
//! time and a fresh random IV, encoded once more in URL-safe base64 with padding (136 characters
//! for up to 15 bytes of text); every call gives another result. std::nullopt for
//! std::nullopt, before the key is looked at. Throws std::invalid_argument when `key` is not
//! URL-safe base64 of 32 bytes or `s` is not UTF-8.
[[nodiscard]] std::optional<std::string> encrypt(std::optional<std::string_view> s,
                                                 std::string_view key);

//! The text that `s` (a value made by encrypt) holds under `key`. std::nullopt for std::nullopt,
//! and for a token that this key rejects (another key, a changed or cut token, no Fernet token),
//! with no message. Throws std::invalid_argument when `key` is not URL-safe base64 of 32 bytes,
//! when `s` is not base64 (wrong length or padding), or when the decrypted bytes are not UTF-8.
[[nodiscard]] std::optional<std::string> decrypt(std::optional<std::string_view> s,
                                                 std::string_view key);

//! Standard base64 of `data`, with padding.
[[nodiscard]] std::string bytes_2_str(std::string_view data);

//! The bytes of the standard base64 text `s`; characters outside the alphabet are skipped.
//! Throws std::invalid_argument on wrong length or padding.
[[nodiscard]] std::string str_2_bytes(std::string_view s);

//! The signature text of `s` under the PEM private key `key` (SEC 1 or PKCS #8, unencrypted, of
//! any named elliptic curve): ECDSA over SHA-256 of all of `s`, DER-encoded, in standard base64.
//! Throws std::invalid_argument when `key` is not a readable unencrypted PEM private key or not
//! an elliptic-curve key.
[[nodiscard]] std::string ec_sign(std::string_view s, std::string_view key);

//! Whether `signature` (standard base64 of a DER ECDSA signature) signs `content` with SHA-256
//! under the PEM public key `pub_key` (SubjectPublicKeyInfo). False when it does not, when the
//! signature is not base64, and when the key is no elliptic-curve key. Throws
//! std::invalid_argument when `pub_key` is not a readable PEM public key.
[[nodiscard]] bool check_signature(std::string_view content, std::string_view signature,
                                   std::string_view pub_key);

//! The SHA-256 digest of the bytes of `data`, as 64 lower-case hexadecimal digits. Throws
//! std::runtime_error when OpenSSL fails.
[[nodiscard]] std::string sha256_hex(std::string_view data);

//! The HMAC-SHA256 of the bytes of `data` under the bytes of `key`, as 64 lower-case
//! hexadecimal digits. Throws std::runtime_error when OpenSSL fails.
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view data);

//! `n` bytes from OpenSSL's cryptographically secure random source. Throws std::runtime_error
//! when none can be had.
[[nodiscard]] std::string random_bytes(std::size_t n);

//! A new key pair on P-256, as the PEM texts that ec_sign and check_signature read.
struct KeyPair {
    std::string private_key;  //!< "EC PRIVATE KEY" (SEC 1), unencrypted
    std::string public_key;   //!< "PUBLIC KEY" (SubjectPublicKeyInfo)
};

//! Makes a new P-256 key pair. Throws std::runtime_error when OpenSSL fails.
[[nodiscard]] KeyPair generate_pair();

// The Fernet recipe underneath encrypt and decrypt, as the Fernet specification defines it:
// tokens interchange with every other Fernet implementation. `key` is the 44-character
// URL-safe base64 text of 32 bytes (signing half first); tokens are URL-safe base64 texts.

//! Fernet token of `data` with the given time stamp (seconds since 1970) and IV. Throws
//! std::invalid_argument for a bad key.
[[nodiscard]] std::string fernet_encrypt(std::string_view data, std::string_view key,
                                         std::uint64_t timestamp,
                                         const std::array<unsigned char, 16>& iv);

//! Fernet token of `data` with the current time and a random IV. Throws as above, and
//! std::runtime_error when no random bytes can be had.
[[nodiscard]] std::string fernet_encrypt(std::string_view data, std::string_view key);

//! The data inside `token`, whatever its age. Empty when the token is rejected: not base64,
//! wrong version, too short, MAC mismatch (compared in constant time), bad padding. Throws
//! std::invalid_argument for a bad key.
[[nodiscard]] std::optional<std::string> fernet_decrypt(std::string_view token,
                                                        std::string_view key);

}  // namespace vexa::core
