#include "core/security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "compat.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/file_descriptor.hpp"

namespace vexa::core::security {
namespace {

namespace fs = std::filesystem;

std::atomic<std::shared_ptr<const KeyMaterial>> g_material;
// The derivation init_key_material() started, until key_material() has taken its result.
std::mutex g_pending_mutex;
std::shared_future<std::shared_ptr<const KeyMaterial>> g_pending;

// The whole file as bytes; std::nullopt when it does not exist.
std::optional<std::string> read_if_exists(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot read key file", path,
                                   std::make_error_code(std::errc::permission_denied));
    }
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw fs::filesystem_error("cannot read key file", path,
                                   std::make_error_code(std::errc::io_error));
    }
    return data;
}

// A text file's content as text mode reads it: "\r\n" and a lone "\r" become "\n".
std::string text_mode(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r') {
            out += '\n';
            if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
        } else {
            out += data[i];
        }
    }
    return out;
}

// A new installation password: 16 random bytes in URL-safe base64 without padding.
std::string new_password() {
    std::string text = util::urlsafe_b64encode(random_bytes(16));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Creates or replaces `path` with `data`, readable by its owner only.
void write_private_file(const fs::path& path, std::string_view data) {
    util::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file)
        throw fs::filesystem_error("cannot create key file", path,
                                   {errno, std::generic_category()});
    const int fd = file.get();
    // A file that existed keeps its old bits through open(); narrow them as well.
    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    for (std::size_t done = 0; error == 0 && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno != EINTR) error = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (file.close() != 0 && error == 0) error = errno;
    if (error != 0)
        throw fs::filesystem_error("cannot write key file", path, {error, std::generic_category()});
}

// The key files of `data_dir` read, with their lines printed to `out`: the material without
// its installation key, and the installation password the key is derived from.
std::pair<KeyMaterial, std::string> read_key_files(const fs::path& data_dir, std::ostream& out) {
    KeyMaterial material{std::string(default_salt), {}, std::nullopt};

    if (auto salt = read_if_exists(data_dir / "salt.txt")) {
        material.salt = std::move(*salt);
    } else {
        out << "no salt file\n";
    }

    // The salt is settled first: a salt.txt changes the installation key.
    const fs::path main_key = data_dir / "main_key.txt";
    std::string password;
    if (auto text = read_if_exists(main_key)) {
        out << "Loading main key from " << main_key.string() << '\n';
        password = text_mode(*text);
    } else {
        out << "Generating new key\n";
        password = new_password();
        write_private_file(main_key, password);
    }

    if (auto key = read_if_exists(data_dir / "export_key.txt")) {
        material.default_export_key = std::move(*key);
    } else {
        out << "no default export key file\n";
    }
    out.flush();
    return {std::move(material), std::move(password)};
}

}  // namespace

std::string log_repr(const KeyMaterial&) { return "KeyMaterial(******)"; }

KeyMaterial load_key_material(const fs::path& data_dir, std::ostream& out, unsigned iterations) {
    auto [material, password] = read_key_files(data_dir, out);
    material.encryption_key = get_key(password, material.salt, iterations);
    return material;
}

void init_key_material() {
    auto [material, password] = read_key_files(get_data_dir(), std::cout);
    // The derivation is the slow part of the start and nothing of the start needs its key:
    // it runs beside the rest, and the first use of the key waits for it.
    std::scoped_lock lock(g_pending_mutex);
    g_material.store(nullptr);
    g_pending = std::async(std::launch::async, [material = std::move(material),
                                                password = std::move(password)]() mutable {
                    material.encryption_key = get_key(password, material.salt, k_key_iterations);
                    return std::make_shared<const KeyMaterial>(std::move(material));
                }).share();
}

void set_key_material(KeyMaterial material) {
    std::scoped_lock lock(g_pending_mutex);
    g_pending = {};
    g_material.store(std::make_shared<const KeyMaterial>(std::move(material)));
}

std::shared_ptr<const KeyMaterial> key_material() {
    if (auto material = g_material.load()) return material;
    std::scoped_lock lock(g_pending_mutex);
    if (auto material = g_material.load()) return material;
    if (!g_pending.valid()) throw std::logic_error("the key material is not loaded yet");
    // A failed derivation stays pending, so that every use reports its error.
    std::shared_ptr<const KeyMaterial> material = g_pending.get();
    g_material.store(material);
    g_pending = {};
    return material;
}

std::string salt() { return key_material()->salt; }

std::string encryption_key() { return key_material()->encryption_key; }

std::optional<std::string> default_export_key() { return key_material()->default_export_key; }

void encrypt_record(nlohmann::ordered_json& record) {
    const std::string key = encryption_key();
    for (const char* name : {"password", "user"}) {
        auto it = record.find(name);
        if (it == record.end() || it->is_null()) continue;
        if (!it->is_string()) {
            throw util::TypeError(std::string("the value of '") + name + "' is not a text");
        }
        *it = *encrypt(it->get_ref<const std::string&>(), key);
    }
}

}  // namespace vexa::core::security
