/*
 * Turns passwords into keys, texts into authenticated tokens, and contents into elliptic-curve
 * signatures. A token is built front to back: header, AES cipher text, then an HMAC over both.
 * open_token goes the other way and checks the HMAC before it decrypts. encrypt and decrypt wrap
 * that path with a UTF-8 check and a second base64 layer, while signing and verifying share the
 * PEM reading. What the functions have in common is OpenSSL's per-thread error queue, which the
 * two fail helpers empty before they throw.
 */
#include "core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>

#include "util/base64.hpp"
#include "util/c_handle.hpp"
#include "util/utf8.hpp"

namespace vexa::core {
namespace {

using Pkey = util::CHandle<EVP_PKEY*, EVP_PKEY_free>;
using MdCtx = util::CHandle<EVP_MD_CTX*, EVP_MD_CTX_free>;
using CipherCtx = util::CHandle<EVP_CIPHER_CTX*, EVP_CIPHER_CTX_free>;
using Kdf = util::CHandle<EVP_KDF*, EVP_KDF_free>;
using KdfCtx = util::CHandle<EVP_KDF_CTX*, EVP_KDF_CTX_free>;
using Bio = util::CHandle<BIO*, BIO_free_all>;

constexpr const char* k_bad_key = "Fernet key must be 32 url-safe base64-encoded bytes.";

constexpr unsigned char k_version = 0x80;
constexpr std::size_t k_block = 16;
constexpr std::size_t k_mac_size = 32;
// 1 + 8 + 16 = 25 bytes, so the IV starts at offset 9 and the cipher text at offset 25.
constexpr std::size_t k_header_size = 1 + 8 + k_block;  // version, time stamp, IV

// What OpenSSL queued for this thread, as one line; the queue is left empty, so that a failure
// here never shows up in a later, unrelated check on the same thread.
std::string take_openssl_errors() {
    std::string text;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
    // loop.
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

[[noreturn]] void fail_openssl(const std::string& what) {
    const std::string errors = take_openssl_errors();
    throw std::runtime_error(errors.empty() ? what : what + ": " + errors);
}

// For input the caller got wrong: OpenSSL's details are dropped, not added to the message, but the
// queue still has to be emptied.
[[noreturn]] void fail_input(const std::string& what) {
    ERR_clear_error();
    throw std::invalid_argument(what);
}

// The result is not null-terminated, so it must travel together with the view's size.
const unsigned char* bytes(std::string_view s) {
    // Never a null pointer, even for an empty view: some OpenSSL calls refuse one.
    static const unsigned char empty = 0;
    return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

// Some OpenSSL calls take lengths as int. A larger size would turn negative in the cast, and
// BIO_new_mem_buf reads a negative length as "measure the string yourself".
int int_size(std::string_view s) {
    if (s.size() > static_cast<std::size_t>(INT_MAX)) fail_input("input too large");
    return static_cast<int>(s.size());
}

// The two halves of a Fernet key.
struct FernetKey {
    std::string signing;
    std::string encryption;

    explicit FernetKey(std::string_view key) {
        std::string raw;
        try {
            raw = util::urlsafe_b64decode(key);
        } catch (const std::invalid_argument&) {
            // Replaces the decoder's message, so that bad base64 and a wrong length give the
            // caller the same error.
            throw std::invalid_argument(k_bad_key);
        }
        if (raw.size() != 2 * k_block) throw std::invalid_argument(k_bad_key);
        // The order is fixed by the token format: bytes 0 to 15 sign, bytes 16 to 31 encrypt.
        // Swapping them would make existing tokens unreadable.
        signing = raw.substr(0, k_block);
        encryption = raw.substr(k_block);
        // The halves are copies, so the joined key is wiped here and the halves in the destructor.
        OPENSSL_cleanse(raw.data(), raw.size());
    }
    ~FernetKey() {
        OPENSSL_cleanse(signing.data(), signing.size());
        OPENSSL_cleanse(encryption.data(), encryption.size());
    }
    // Without copies there is one pair of halves to wipe; functions take the key by reference.
    FernetKey(const FernetKey&) = delete;
    FernetKey& operator=(const FernetKey&) = delete;
};

// Returns the raw 32 bytes. The length OpenSSL reports must fill the array exactly, otherwise the
// call counts as failed.
std::array<unsigned char, k_mac_size> hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, k_mac_size> mac{};
    std::size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, bytes(key), key.size(), bytes(data),
                  data.size(), mac.data(), mac.size(), &len) == nullptr ||
        len != mac.size()) {
        fail_openssl("HMAC-SHA256 failed");
    }
    return mac;
}

// AES-128-CBC with PKCS #7 padding. Decryption gives nothing when the padding is wrong.
std::optional<std::string> aes_cbc(bool encrypting, std::string_view key, const unsigned char* iv,
                                   std::string_view in) {
    const CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_cbc(), bytes(key), iv, encrypting ? 1 : 0,
                                   nullptr) != 1) {
        fail_openssl("AES-128-CBC set-up failed");
    }
    // Padding adds 1 to 16 bytes, so one extra block is enough: 15 bytes become 16, and 16 bytes
    // become 32.
    std::string out(in.size() + k_block, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), dst, &len, bytes(in), int_size(in)) != 1) {
        fail_openssl("AES-128-CBC failed");
    }
    int tail = 0;
    // The final call writes the last block after the `len` bytes already there. When decrypting,
    // it also checks and strips the padding, so a failure there is an ordinary rejection and not
    // an OpenSSL error.
    if (EVP_CipherFinal_ex(ctx.get(), dst + len, &tail) != 1) {
        if (encrypting) fail_openssl("AES-128-CBC failed");
        ERR_clear_error();
        // The buffer may already hold decrypted blocks, which must not stay behind in freed
        // memory.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    // For 15 bytes of text, encryption gives len 0 and tail 16; decrypting that block gives len 0
    // and tail 15.
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

// The BIO reads the caller's text in place without copying it, so `pem` must outlive the returned
// handle.
Bio read_bio(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(bytes(pem), int_size(pem)));
    if (!bio) fail_openssl("cannot read the key text");
    return bio;
}

// Keys are read without a password: an encrypted key is refused here, never prompted for.
int refuse_password(char*, int, int, void*) { return -1; }

// The data inside a Fernet token, or nothing when the token is rejected.
std::optional<std::string> open_token(const FernetKey& k, std::string_view token) {
    std::string data;
    try {
        data = util::urlsafe_b64decode(token);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // The shortest token holds one block of cipher text; cipher text is whole blocks.
    if (data.size() < k_header_size + k_block + k_mac_size ||
        (data.size() - k_header_size - k_mac_size) % k_block != 0 ||
        static_cast<unsigned char>(data[0]) != k_version) {
        return std::nullopt;
    }
    // The MAC covers everything in front of it: version, time stamp, IV and cipher text. It is
    // checked before any decryption, so a changed token never reaches the padding check.
    const std::size_t signed_size = data.size() - k_mac_size;
    const auto mac = hmac_sha256(k.signing, std::string_view(data).substr(0, signed_size));
    if (CRYPTO_memcmp(mac.data(), data.data() + signed_size, mac.size()) != 0) return std::nullopt;
    const auto* iv = reinterpret_cast<const unsigned char*>(data.data()) + 1 + 8;
    // For the shortest token of 73 bytes, signed_size is 41 and the cipher text is 41 - 25 = 16
    // bytes.
    return aes_cbc(false, k.encryption, iv,
                   std::string_view(data).substr(k_header_size, signed_size - k_header_size));
}

}  // namespace

std::string get_key(std::string_view password, std::string_view salt, unsigned iterations) {
    if (iterations < 1) throw std::invalid_argument("get_key needs at least one iteration");
    const Kdf kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
    if (!kdf) fail_openssl("PBKDF2 is not available");
    const KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) fail_openssl("PBKDF2 set-up failed");
    // OSSL_PARAM entries hold pointers, not values: iter, pkcs5 and digest must stay alive until
    // EVP_KDF_derive returns.
    std::uint64_t iter = iterations;
    // PKCS #5 mode: no SP 800-132 lower bounds, so an installation's short or empty salt works.
    int pkcs5 = 1;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_PASSWORD, const_cast<unsigned char*>(bytes(password)), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<unsigned char*>(bytes(salt)), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    // 32 bytes are what FernetKey splits into its two halves; a different length would give a key
    // that its constructor refuses.
    std::string derived(32, '\0');
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(derived.data()), derived.size(),
                       params) != 1) {
        fail_openssl("PBKDF2 failed");
    }
    std::string key = util::urlsafe_b64encode(derived);
    OPENSSL_cleanse(derived.data(), derived.size());
    return key;
}

std::string fernet_encrypt(std::string_view data, std::string_view key, std::uint64_t timestamp,
                           const std::array<unsigned char, 16>& iv) {
    // Parsing the key first means that a bad key throws before any output is built.
    const FernetKey k(key);
    std::string token;
    token.reserve(k_header_size + data.size() + k_block + k_mac_size);
    token += static_cast<char>(k_version);
    // The time stamp goes in big-endian, highest byte first: 0x0102 becomes six zero bytes, then
    // 01 and 02.
    for (int shift = 56; shift >= 0; shift -= 8) {
        token += static_cast<char>(timestamp >> shift & 0xff);
    }
    token.append(reinterpret_cast<const char*>(iv.data()), iv.size());
    // The optional can be dereferenced without a test, because aes_cbc throws on failure when
    // encrypting and returns nothing only when decrypting.
    token += *aes_cbc(true, k.encryption, iv.data(), data);
    // Must run after the cipher text is appended and before the MAC is, since it signs the token
    // as it stands at this point.
    const auto mac = hmac_sha256(k.signing, token);
    token.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    return util::urlsafe_b64encode(token);
}

std::string fernet_encrypt(std::string_view data, std::string_view key) {
    std::array<unsigned char, 16> iv{};
    // CBC needs an unpredictable IV for each message; a repeated one under the same key would show
    // which texts begin alike.
    const std::string random = random_bytes(iv.size());
    std::copy(random.begin(), random.end(), iv.begin());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set before 1970 counts as 0; a negative count would wrap to a huge unsigned time
    // stamp.
    return fernet_encrypt(data, key, static_cast<std::uint64_t>(now < 0 ? 0 : now), iv);
}

namespace {

// Two digits per byte, high half first: 0xaf gives "af".
std::string lower_hex(const unsigned char* digest, std::size_t size) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out(2 * size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = k_hex[digest[i] >> 4];
        out[2 * i + 1] = k_hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[32];
    std::size_t size = 0;
    if (EVP_Q_digest(nullptr, "SHA256", nullptr, bytes(data), data.size(), digest, &size) != 1 ||
        size != sizeof digest) {
        fail_openssl("SHA-256 failed");
    }
    return lower_hex(digest, sizeof digest);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    const auto mac = hmac_sha256(key, data);
    return lower_hex(mac.data(), mac.size());
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes takes an int, so a larger `n` is refused before the cast could cut it down.
    if (n > INT_MAX ||
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        fail_openssl("no random bytes");
    }
    return out;
}

std::optional<std::string> fernet_decrypt(std::string_view token, std::string_view key) {
    // The temporary key lives until open_token has returned, and is then wiped by its destructor.
    return open_token(FernetKey(key), token);
}

std::optional<std::string> encrypt(std::optional<std::string_view> s, std::string_view key) {
    if (!s) return std::nullopt;
    if (!util::is_valid_utf8(*s)) throw std::invalid_argument("the text to encrypt is not UTF-8");
    // The token is already base64 text and is encoded again. Up to 15 bytes of text make 25 + 16 +
    // 32 = 73 token bytes, then 100 characters, then 136. decrypt has to undo both layers.
    return util::urlsafe_b64encode(fernet_encrypt(*s, key));
}

std::optional<std::string> decrypt(std::optional<std::string_view> s, std::string_view key) {
    if (!s) return std::nullopt;
    const FernetKey k(key);  // a bad key is an error before the text is looked at
    // The outer layer is decoded outside open_token, so its base64 error reaches the caller as an
    // exception, while a bad inner layer comes back as nullopt.
    std::optional<std::string> plain = open_token(k, util::urlsafe_b64decode(*s));
    if (plain && !util::is_valid_utf8(*plain)) {
        throw std::invalid_argument("the decrypted value is not UTF-8");
    }
    return plain;
}

// Signatures use the standard base64 alphabet, with "+" and "/", whereas keys and tokens use the
// URL-safe one; the two are not interchangeable.
std::string bytes_2_str(std::string_view data) { return util::b64encode(data); }

std::string str_2_bytes(std::string_view s) { return util::b64decode(s); }

std::string ec_sign(std::string_view s, std::string_view key) {
    const Bio bio = read_bio(key);
    const Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr));
    if (!pkey) fail_input("the signing key is not a readable unencrypted PEM private key");
    // EVP_DigestSign would also accept other key types, such as RSA, and produce a signature of
    // another kind.
    if (!EVP_PKEY_is_a(pkey.get(), "EC"))
        fail_input("the signing key is not an elliptic-curve key");
    const MdCtx ctx(EVP_MD_CTX_new());
    // The first EVP_DigestSign call has no buffer and only reports the largest possible size. The
    // second one signs and sets `len` to the real size, which varies because DER integers vary in
    // length.
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, bytes(s), s.size()) != 1) {
        fail_openssl("ECDSA signing failed");
    }
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(s),
                       s.size()) != 1) {
        fail_openssl("ECDSA signing failed");
    }
    // Cuts off the unused end of the buffer, which would otherwise be encoded as part of the
    // signature.
    der.resize(len);
    return bytes_2_str(der);
}

bool check_signature(std::string_view content, std::string_view signature,
                     std::string_view pub_key) {
    const Bio bio = read_bio(pub_key);
    const Pkey pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_password, nullptr));
    if (!pkey) fail_input("the public key is not a readable PEM public key");
    // From here on every failure means "not signed by this key".
    if (!EVP_PKEY_is_a(pkey.get(), "EC")) return false;
    std::string der;
    try {
        der = str_2_bytes(signature);
    } catch (const std::invalid_argument&) {
        return false;
    }
    const MdCtx ctx(EVP_MD_CTX_new());
    // Verification returns 1 for a match, 0 for a mismatch and possibly a negative value for an
    // error, so the test has to be == 1 and not merely non-zero.
    const bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), bytes(der), der.size(), bytes(content), content.size()) == 1;
    // A mismatch or malformed DER can leave entries in the queue although nothing is thrown.
    ERR_clear_error();
    return ok;
}

KeyPair generate_pair() {
    const Pkey pkey(EVP_EC_gen("P-256"));
    if (!pkey) fail_openssl("P-256 key generation failed");
    // Runs one PEM writer against a memory BIO. The text is copied out before returning, because
    // `data` points into the BIO's own buffer, which is freed with it.
    auto pem = [](auto write) {
        const Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || write(bio.get()) != 1) fail_openssl("writing a PEM key failed");
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(len));
    };
    KeyPair pair;
    pair.private_key = pem([&](BIO* bio) {
        // The traditional writer gives the SEC 1 form; the null cipher leaves the key unencrypted,
        // as ec_sign requires.
        return PEM_write_bio_PrivateKey_traditional(bio, pkey.get(), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
    });
    pair.public_key = pem([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, pkey.get()); });
    return pair;
}

}  // namespace vexa::core
