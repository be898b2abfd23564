#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace vexa::core {
namespace {

// Keys whose value does not matter are derived with few rounds; the full count runs once below.
constexpr unsigned k_few = 1000;
constexpr std::string_view k_salt = "abcdefghijklmnop";

const std::string& test_key() {
    static const std::string key = get_key("test password", k_salt, k_few);
    return key;
}

const std::string& other_key() {
    static const std::string key = get_key("other password", k_salt, k_few);
    return key;
}

// Expected values computed independently with Python's hashlib.pbkdf2_hmac.
TEST(GetKey, FullIterationCountMatchesKnownVector) {
    EXPECT_EQ(get_key("password", k_salt), "91v-XWlCEYeiJ5Y3nPTVIUSgq3BQ4khOPwsbx1xbNUA=");
}

TEST(GetKey, MatchesKnownVectorsAndIsDeterministic) {
    struct Case {
        std::string password;
        std::string salt;
        std::string key;
    };
    const Case cases[] = {
        {"password", std::string(k_salt), "zmpYmraJ8a17OK9Yol0wrW9_A1PnsRg6_JUmt47UJG8="},
        {"password", "zyxwvutsrqponmlk", "pH7Miyoou_c3uTMAUaGBkc9B_q9Xuzjesg37yyMFOiI="},
        {"пароль", std::string(k_salt), "gKX6jwwLmxHnpbwbUoLLThg0akk371EDi2tHz4QCuoo="},
        {"", "", "T8WKIcEAzhg1uPmZHXOLVpZdFLJOF2H73_xprF4LZno="},  // empty salt.txt, empty password
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_key(c.password, c.salt, k_few), c.key) << c.password << " / " << c.salt;
        EXPECT_EQ(get_key(c.password, c.salt, k_few), c.key);
    }
    EXPECT_THROW((void)get_key("password", k_salt, 0), std::invalid_argument);
}

// --- Fernet, with the published vectors of the Fernet specification ---

const char* const k_vectors = "/usr/lib/python3/dist-packages/cryptography_vectors/fernet/";

nlohmann::json read_vectors(const std::string& name) {
    std::ifstream in(std::string(k_vectors) + name);
    if (!in)
        throw std::runtime_error("missing " + name + " (package python3-cryptography-vectors)");
    return nlohmann::json::parse(in);
}

// "1985-10-26T01:20:00-07:00" -> seconds since 1970.
std::uint64_t unix_seconds(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
    char sign = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh,
                    &om) != 9) {
        throw std::runtime_error("bad time " + text);
    }
    using namespace std::chrono;
    const auto date = sys_days{year{y} / month(static_cast<unsigned>(mo)) / day(d)};
    const auto local = date.time_since_epoch() + hours(h) + minutes(mi) + seconds(s);
    const auto offset = (hours(oh) + minutes(om)) * (sign == '-' ? -1 : 1);
    return static_cast<std::uint64_t>(duration_cast<seconds>(local - offset).count());
}

TEST(Fernet, GeneratesThePublishedTokens) {
    for (const auto& v : read_vectors("generate.json")) {
        std::array<unsigned char, 16> iv{};
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<unsigned char>();
        EXPECT_EQ(fernet_encrypt(v["src"].get<std::string>(), v["secret"].get<std::string>(),
                                 unix_seconds(v["now"]), iv),
                  v["token"].get<std::string>());
    }
}

TEST(Fernet, DecryptsThePublishedTokens) {
    for (const auto& v : read_vectors("verify.json")) {
        EXPECT_EQ(fernet_decrypt(v["token"].get<std::string>(), v["secret"].get<std::string>()),
                  v["src"].get<std::string>());
    }
}

TEST(Fernet, RejectsThePublishedInvalidTokensButIgnoresAge) {
    std::size_t checked = 0;
    for (const auto& v : read_vectors("invalid.json")) {
        const auto desc = v["desc"].get<std::string>();
        const auto plain =
            fernet_decrypt(v["token"].get<std::string>(), v["secret"].get<std::string>());
        // Tokens refused only for their age or a time stamp in the future are good here.
        const bool about_time = desc == "expired TTL" || desc.starts_with("far-future TS");
        EXPECT_EQ(plain.has_value(), about_time) << desc;
        if (about_time) {
            EXPECT_EQ(plain, "") << desc;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 8u);
}

// A token with a valid MAC but another version byte is still refused.
TEST(Fernet, RejectsAnotherVersionEvenWithAValidMac) {
    std::string raw = util::urlsafe_b64decode(fernet_encrypt("hello", test_key()));
    raw[0] = '\x81';
    const std::string signing = util::urlsafe_b64decode(test_key()).substr(0, 16);
    unsigned char mac[32];
    std::size_t len = 0;
    const std::string body = raw.substr(0, raw.size() - 32);
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, signing.data(), signing.size(),
                        reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac,
                        sizeof mac, &len),
              nullptr);
    const std::string forged = body + std::string(reinterpret_cast<char*>(mac), len);
    EXPECT_EQ(fernet_decrypt(util::urlsafe_b64encode(forged), test_key()), std::nullopt);
    raw = forged;
    raw[0] = '\x80';  // the same bytes with the right version but now the MAC is off
    EXPECT_EQ(fernet_decrypt(util::urlsafe_b64encode(raw), test_key()), std::nullopt);
}

TEST(Fernet, TokenCarriesTheCurrentTime) {
    const auto now = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    const std::uint64_t before = now();
    const std::string raw = util::urlsafe_b64decode(fernet_encrypt("x", test_key()));
    const std::uint64_t after = now();
    std::uint64_t stamp = 0;
    for (int i = 1; i <= 8; ++i) stamp = stamp << 8 | static_cast<unsigned char>(raw[i]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

// --- encrypt and decrypt: the stored form of secrets ---

TEST(Encrypt, RoundTripsWithTheStoredLength) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 136},
        {"a", 136},
        {std::string(15, 'x'), 136},
        {std::string(16, 'x'), 160},
        {std::string(31, 'x'), 160},
        {std::string(32, 'x'), 188},
        {"Пароль: секрет!", 160},  // 27 bytes of UTF-8
    };
    for (const auto& [text, length] : cases) {
        const auto stored = encrypt(text, test_key());
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->size(), length) << text;
        EXPECT_EQ(decrypt(*stored, test_key()), text);  // the empty text comes back, not none
    }
}

TEST(Encrypt, EveryCallGivesAnotherText) {
    const auto a = encrypt("secret", test_key());
    const auto b = encrypt("secret", test_key());
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt(*a, test_key()), "secret");
    EXPECT_EQ(decrypt(*b, test_key()), "secret");
}

TEST(Encrypt, NoneStaysNoneWhateverTheKey) {
    EXPECT_EQ(encrypt(std::nullopt, "not a key"), std::nullopt);
    EXPECT_EQ(decrypt(std::nullopt, "not a key"), std::nullopt);
    const std::optional<std::string> value = "x";
    EXPECT_EQ(decrypt(encrypt(value, test_key()), test_key()), "x");
}

// Made by another Fernet implementation (Python's cryptography) under the key of bytes 0..31.
TEST(Decrypt, ReadsValuesStoredByAnotherImplementation) {
    const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const std::string stored =
        "Z0FBQUFBQnJLWktiUlU2eE5kWWZlUDMyakNMMi1JZGh2cGhENFMtTGgtNGtGajE0OG4zY3I0aHdPOWpCM2t4eXFJ"
        "SE1nSW9ydnd3NElaVUw4SzNXZlhtcGhkby10THJxaVVjWERwTEFZM25YOUlwdWp5YXQySDQ9";
    EXPECT_EQ(decrypt(stored, key), "Пароль: секрет!");
}

TEST(Decrypt, RejectedTokensGiveNone) {
    const std::string token = fernet_encrypt("secret", test_key());
    std::string changed = token;
    changed[60] = changed[60] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        *encrypt("secret", other_key()),               // another key
        util::urlsafe_b64encode(changed),              // a changed token
        util::urlsafe_b64encode(token.substr(0, 80)),  // a cut token
        util::urlsafe_b64encode("hello"),              // no token at all
        util::urlsafe_b64encode(""),                   // nothing
        util::urlsafe_b64encode("not base64 at all"),  // inner text is no base64
    };
    for (const auto& c : cases) EXPECT_EQ(decrypt(c, test_key()), std::nullopt) << c;
}

TEST(Decrypt, RaisesForBrokenTextKeysAndNonUtf8) {
    const std::string stored = *encrypt("secret", test_key());
    EXPECT_THROW((void)decrypt(stored.substr(0, stored.size() - 1), test_key()),
                 std::invalid_argument);  // broken outer padding
    const std::string bad_keys[] = {"", "short", test_key().substr(0, 40),
                                    std::string(43, 'A') + "."};
    for (const auto& key : bad_keys) {
        EXPECT_THROW((void)encrypt("x", key), std::invalid_argument) << key;
        EXPECT_THROW((void)decrypt(stored, key), std::invalid_argument) << key;
        EXPECT_THROW((void)fernet_decrypt("x", key), std::invalid_argument) << key;
    }
    const std::string not_utf8 = util::urlsafe_b64encode(fernet_encrypt("\xff\xfe", test_key()));
    EXPECT_THROW((void)decrypt(not_utf8, test_key()), std::invalid_argument);
    EXPECT_THROW((void)encrypt("\xc0\xaf", test_key()), std::invalid_argument);  // overlong "/"
}

// --- signatures ---

class Signatures : public ::testing::Test {
  protected:
    test::TempDir dir_;

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Runs an openssl command in the temp folder; true when it exits with 0.
    bool openssl(const std::string& args) const {
        const std::string cmd =
            "cd '" + dir_.path().string() + "' && openssl " + args + " >openssl.out 2>&1";
        const int status = std::system(cmd.c_str());
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // A key made by the openssl command line, as PEM text.
    std::string cli_key(const std::string& name, const std::string& genpkey_args) const {
        EXPECT_TRUE(openssl("genpkey " + genpkey_args + " -out " + name)) << read("openssl.out");
        return read(name);
    }

    std::string cli_public_key(const std::string& private_name) const {
        EXPECT_TRUE(openssl("pkey -in " + private_name + " -pubout -out pub_" + private_name));
        return read("pub_" + private_name);
    }
};

TEST_F(Signatures, SignAndCheckWithAGeneratedPair) {
    const KeyPair pair = generate_pair();
    EXPECT_TRUE(pair.private_key.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
    EXPECT_TRUE(pair.public_key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    const std::string text = "SELECT 1 -- автор";
    const std::string signature = ec_sign(text, pair.private_key);
    EXPECT_EQ(static_cast<unsigned char>(str_2_bytes(signature)[0]), 0x30);  // a DER sequence
    EXPECT_TRUE(check_signature(text, signature, pair.public_key));

    const KeyPair other = generate_pair();
    EXPECT_NE(other.private_key, pair.private_key);
    const std::pair<std::string, std::string> refused[] = {
        {"SELECT 2 -- автор", signature},          // other content
        {text, ec_sign(text, other.private_key)},  // other signer
        {text, "abc"},                             // not base64
        {text, "AAAA"},                            // base64, not DER
        {text, ""},
    };
    for (const auto& [content, sig] : refused) {
        EXPECT_FALSE(check_signature(content, sig, pair.public_key)) << content << " " << sig;
    }
}

TEST_F(Signatures, UnreadableKeysRaise) {
    const KeyPair pair = generate_pair();
    const std::string signature = ec_sign("x", pair.private_key);
    EXPECT_THROW((void)check_signature("x", signature, "not a key"), std::invalid_argument);
    EXPECT_THROW((void)check_signature("x", signature, pair.private_key), std::invalid_argument);
    EXPECT_THROW((void)ec_sign("x", "not a key"), std::invalid_argument);
    EXPECT_THROW((void)ec_sign("x", pair.public_key), std::invalid_argument);

    write("plain.pem", pair.private_key);
    // Encrypted keys are refused, also under the empty password; nothing asks for one.
    for (const std::string password : {"secret", ""}) {
        ASSERT_TRUE(openssl("pkcs8 -topk8 -in plain.pem -out locked.pem -passout pass:" + password))
            << read("openssl.out");
        EXPECT_THROW((void)ec_sign("x", read("locked.pem")), std::invalid_argument) << password;
    }
}

TEST_F(Signatures, KeysOfOtherKindsCannotSignOrVerify) {
    const std::string rsa = cli_key("rsa.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    const std::string ed = cli_key("ed.pem", "-algorithm ED25519");
    EXPECT_THROW((void)ec_sign("x", rsa), std::invalid_argument);
    EXPECT_THROW((void)ec_sign("x", ed), std::invalid_argument);

    // A valid RSA signature over SHA-256 is still no ECDSA signature.
    write("content.txt", "x");
    ASSERT_TRUE(openssl("dgst -sha256 -sign rsa.pem -out rsa.sig content.txt"));
    EXPECT_FALSE(check_signature("x", bytes_2_str(read("rsa.sig")), cli_public_key("rsa.pem")));
    EXPECT_FALSE(
        check_signature("x", ec_sign("x", generate_pair().private_key), cli_public_key("ed.pem")));
}

TEST_F(Signatures, OpensslVerifiesWhatIsSignedHere) {
    const KeyPair pair = generate_pair();
    const std::string content = "SELECT * FROM t -- подпись\n";
    write("pub.pem", pair.public_key);
    write("content.txt", content);
    write("sig.der", str_2_bytes(ec_sign(content, pair.private_key)));
    EXPECT_TRUE(openssl("dgst -sha256 -verify pub.pem -signature sig.der content.txt"))
        << read("openssl.out");
    write("content.txt", content + " ");
    EXPECT_FALSE(openssl("dgst -sha256 -verify pub.pem -signature sig.der content.txt"));

    // And openssl reads the generated private key: its signature verifies here.
    write("priv.pem", pair.private_key);
    write("content.txt", content);
    ASSERT_TRUE(openssl("dgst -sha256 -sign priv.pem -out cli.sig content.txt"))
        << read("openssl.out");
    EXPECT_TRUE(check_signature(content, bytes_2_str(read("cli.sig")), pair.public_key));
}

TEST_F(Signatures, KeysAndSignaturesOfOpensslWorkHere) {
    // SEC 1 on P-256 as "openssl ecparam" writes it, and PKCS #8 on P-384 as genpkey writes it.
    ASSERT_TRUE(openssl("ecparam -name prime256v1 -genkey -noout -out p256.pem"));
    const std::string p256 = read("p256.pem");
    ASSERT_TRUE(p256.starts_with("-----BEGIN EC PRIVATE KEY-----"));
    const std::string p384 = cli_key("p384.pem", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
    ASSERT_TRUE(p384.starts_with("-----BEGIN PRIVATE KEY-----"));

    write("content.txt", "payload");
    for (const std::string name : {"p256.pem", "p384.pem"}) {
        const std::string pub = cli_public_key(name);
        ASSERT_TRUE(openssl("dgst -sha256 -sign " + name + " -out cli.sig content.txt"));
        EXPECT_TRUE(check_signature("payload", bytes_2_str(read("cli.sig")), pub)) << name;
        EXPECT_TRUE(check_signature("payload", ec_sign("payload", read(name)), pub)) << name;
        // Signature texts with line breaks, as base64 tools wrap them, still verify.
        std::string wrapped = ec_sign("payload", read(name));
        wrapped.insert(20, "\n");
        EXPECT_TRUE(check_signature("payload", wrapped, pub)) << name;
    }
}

TEST(Base64Helpers, AreStandardBase64) {
    EXPECT_EQ(bytes_2_str("\xfb\xff"), "+/8=");
    EXPECT_EQ(str_2_bytes("+/8=\n"), "\xfb\xff");
    EXPECT_THROW((void)str_2_bytes("abc"), std::invalid_argument);
}

TEST(HmacSha256, MatchesThePublishedVectors) {
    // RFC 4231, test cases 2 and 6 (a key longer than the block).
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                              "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // The bytes count, NUL included.
    EXPECT_NE(hmac_sha256_hex("k", std::string("a\0b", 3)), hmac_sha256_hex("k", "a"));
}

}  // namespace
}  // namespace vexa::core
