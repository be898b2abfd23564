/*
 * Reads zip archives through libzip, one entry at a time, and bounds how far an entry may unpack.
 * Opening a name looks it up, refuses sizes claimed over a cap, then opens the libzip file;
 * reading counts the bytes that really come out and checks them too. The open archive, its mutex
 * and the running total sit in one shared state that streams also hold, so a stream can outlive
 * its Archive.
 */
#include "zip/archive.hpp"

#include <zip.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "util/c_handle.hpp"
#include "util/text_forms.hpp"

namespace vexa::zip {

namespace {

constexpr std::size_t k_piece_size = 64 * 1024;

using ArchiveHandle = util::CHandle<zip_t*, zip_discard>;
using SourceHandle = util::CHandle<zip_source_t*, zip_source_free>;
using FileHandle = util::CHandle<zip_file_t*, zip_fclose>;
using ErrorHandle = util::CHandle<zip_error_t, zip_error_fini>;

std::string libzip_text(int code) {
    ErrorHandle error;
    zip_error_init_with_code(error.out(), code);
    return zip_error_strerror(error.get());
}

// Turns a failed open into an exception: a missing file or a failure with a system errno is raised
// as an OS error, the rest as BadZipFile. `error` must still be initialised, since its text is
// read here.
[[noreturn]] void fail_open(zip_error_t* error, const std::filesystem::path& path) {
    const int code = zip_error_code_zip(error);
    switch (code) {
        case ZIP_ER_NOENT:
            util::throw_os_error(ENOENT, path.string());
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
            if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
                util::throw_os_error(zip_error_code_system(error), path.string());
            }
            break;
        case ZIP_ER_NOZIP:
            throw BadZipFile("File is not a zip file");
        default:
            break;
    }
    throw BadZipFile("The zip archive cannot be read: " + std::string(zip_error_strerror(error)));
}

std::string name_repr(std::string_view name) { return util::py_repr(name); }

}  // namespace

namespace detail {

// libzip's archive is not safe for use by several threads at once: its entries share its
// source. Every call into it holds `mutex`, so that an entry may be read on a thread of its own
// while the archive is used on another.
struct ArchiveState {
    std::mutex mutex;
    ArchiveHandle archive;
    // Set in the Archive constructor and not changed afterwards, which is why it is read without
    // the mutex.
    Limits limits;
    std::uint64_t total = 0;  // bytes unpacked from all entries so far
};

struct EntryState {
    std::shared_ptr<ArchiveState> archive;  // kept open while the entry is read
    EntryInfo info;
    FileHandle file;  // declared last: closed before the archive
    std::uint64_t unpacked = 0;
    // Set by a libzip error or a passed cap; from then on a read throws instead of handing out
    // more bytes.
    bool failed = false;

    EntryState() = default;
    EntryState(const EntryState&) = delete;
    EntryState& operator=(const EntryState&) = delete;
    // zip_fclose is a call into the archive, so it needs the mutex, which plain member destruction
    // would not take. The lock ends with this body, before the members go, so the mutex still
    // exists when it is released.
    ~EntryState() {
        if (!file) return;
        const std::scoped_lock lock(archive->mutex);
        file.reset();
    }
};

}  // namespace detail

EntryStream::EntryStream(std::unique_ptr<detail::EntryState> state) : state_(std::move(state)) {}
EntryStream::~EntryStream() = default;
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;

const EntryInfo& EntryStream::info() const { return state_->info; }

std::size_t EntryStream::read(char* buffer, std::size_t size) {
    detail::EntryState& entry = *state_;
    const std::string& name = entry.info.name;
    if (entry.failed) throw BadZipFile("The entry " + name_repr(name) + " could not be read");
    if (size == 0) return 0;
    std::unique_lock lock(entry.archive->mutex);
    const zip_int64_t got = zip_fread(entry.file.get(), buffer, size);
    if (got < 0) {
        entry.failed = true;
        zip_error_t* error = zip_file_get_error(entry.file.get());
        // libzip compares the checksum when the entry's data ends, so the caller may already hold
        // bytes of an entry that then proves bad.
        if (zip_error_code_zip(error) == ZIP_ER_CRC) {
            throw BadZipFile("Bad CRC-32 for file " + name_repr(name));
        }
        throw BadZipFile("The entry " + name_repr(name) +
                         " of the zip archive is damaged: " + zip_error_strerror(error));
    }
    const auto n = static_cast<std::uint64_t>(got);
    entry.unpacked += n;
    // The archive's count is shared by the streams of its entries, which other threads read.
    const std::uint64_t total = entry.archive->total += n;
    lock.unlock();
    const Limits& limits = entry.archive->limits;
    const char* cap = nullptr;
    // The caps are inclusive: exactly max_entry_size bytes still pass. The total only grows, so an
    // entry opened twice counts twice; with the default limits, a fifth full read of a 4 GiB entry
    // goes past 16 GiB.
    if (entry.unpacked > limits.max_entry_size) {
        cap = "unpacks to more than the bytes allowed for one entry";
    } else if (total > limits.max_total_size) {
        cap = "takes the archive past the bytes allowed for all its entries";
    } else if (entry.unpacked > limits.ratio_floor &&
               entry.unpacked / limits.max_ratio > entry.info.compressed_size) {
        cap = "unpacks to more than the ratio allowed to its packed size";
    }
    if (cap != nullptr) {
        entry.failed = true;
        throw BadZipFile("The entry " + name_repr(name) + " of the zip archive " + cap);
    }
    return static_cast<std::size_t>(n);
}

void EntryStream::read_to(const std::function<void(std::string_view piece)>& consumer) {
    std::string buffer(k_piece_size, '\0');
    // The buffer is reused for the next piece, so the consumer's view is valid only during its
    // call.
    while (const std::size_t n = read(buffer.data(), buffer.size())) {
        consumer(std::string_view(buffer.data(), n));
    }
}

Archive::Archive(const std::filesystem::path& path, Limits limits)
    : state_(std::make_shared<detail::ArchiveState>()) {
    // The ratio checks divide by this value, so zero must be stopped here.
    if (limits.max_ratio == 0) throw std::invalid_argument("a zip ratio cap is 1 or more");
    state_->limits = limits;
    ErrorHandle error;
    zip_error_init(error.out());
    SourceHandle source(zip_source_file_create(path.c_str(), 0, -1, error.get()));
    if (!source) fail_open(error.get(), path);
    // On success the archive takes over the source; on failure the handle still owns and frees it,
    // so release() may come only after the check.
    state_->archive.reset(zip_open_from_source(source.get(), ZIP_RDONLY, error.get()));
    if (!state_->archive) fail_open(error.get(), path);
    (void)source.release();  // the archive owns it now
    // libzip takes an empty file for an empty archive; it is none.
    if (zip_get_num_entries(state_->archive.get(), 0) == 0) {
        std::error_code ec;
        // An archive without entries still has an end record, so its size is above zero and it is
        // accepted. It is also kept when the size cannot be read.
        if (std::filesystem::file_size(path, ec) == 0 && !ec) {
            throw BadZipFile("File is not a zip file");
        }
    }
}

Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

std::vector<std::string> Archive::names() const {
    const std::scoped_lock lock(state_->mutex);
    std::vector<std::string> out;
    const zip_int64_t count = zip_get_num_entries(state_->archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // An entry whose name libzip cannot give is skipped, so positions in the result need not
        // match libzip's indexes.
        if (const char* name = zip_get_name(state_->archive.get(), static_cast<zip_uint64_t>(i), 0))
            out.emplace_back(name);
    }
    return out;
}

std::optional<EntryInfo> Archive::find(std::string_view name) const {
    // c_str() would end at an embedded NUL and could match a different, shorter name.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string c_name(name);
    const std::scoped_lock lock(state_->mutex);
    const zip_int64_t index = zip_name_locate(state_->archive.get(), c_name.c_str(), 0);
    if (index < 0) return std::nullopt;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(state_->archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
        return std::nullopt;
    }
    EntryInfo info{.name = c_name};
    // A size the directory does not supply stays 0 and passes the claim checks in open(); the
    // count kept in EntryStream::read() then bounds the entry.
    if ((stat.valid & ZIP_STAT_SIZE) != 0) info.size = stat.size;
    if ((stat.valid & ZIP_STAT_COMP_SIZE) != 0) info.compressed_size = stat.comp_size;
    return info;
}

EntryStream Archive::open(std::string_view name) {
    // find() takes the mutex itself and a std::mutex is not recursive, so it must run before the
    // lock below.
    std::optional<EntryInfo> info = find(name);
    if (!info) {
        throw util::KeyError("There is no item named " + name_repr(name) + " in the archive");
    }
    const Limits& limits = state_->limits;
    if (info->size > limits.max_entry_size) {
        throw BadZipFile("The entry " + name_repr(name) +
                         " of the zip archive claims more bytes than one entry may unpack to");
    }
    // Dividing the size avoids the overflow that multiplying compressed_size could bring. The
    // quotient rounds down: with a ratio of 200 and 100000 packed bytes, 20000199 gives 100000 and
    // passes, 20000200 gives 100001 and is refused.
    if (info->size > limits.ratio_floor && info->size / limits.max_ratio > info->compressed_size) {
        throw BadZipFile("The entry " + name_repr(name) +
                         " of the zip archive claims more than the ratio allowed to its packed "
                         "size");
    }
    const std::string c_name(name);
    auto entry = std::make_unique<detail::EntryState>();
    entry->archive = state_;
    std::unique_lock lock(state_->mutex);
    // The index needs no check: find() has just located this name and the archive is open
    // read-only.
    const zip_int64_t index = zip_name_locate(state_->archive.get(), c_name.c_str(), 0);
    FileHandle file(zip_fopen_index(state_->archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) {
        // The error belongs to the archive, so its code is copied while the lock is held; the
        // message is then built from the code alone.
        const int code = zip_error_code_zip(zip_get_error(state_->archive.get()));
        lock.unlock();
        if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP) {
            throw BadZipFile("The entry " + name_repr(name) + " of the zip archive is encrypted");
        }
        throw BadZipFile("The entry " + name_repr(name) +
                         " of the zip archive cannot be read: " + libzip_text(code));
    }
    entry->file = std::move(file);
    lock.unlock();
    entry->info = std::move(*info);
    return EntryStream(std::move(entry));
}

std::string Archive::read(std::string_view name, std::size_t max_size) {
    EntryStream entry = open(name);
    // Checked before reserve(), so that a huge claim cannot make it allocate more than max_size.
    if (entry.info().size > max_size) {
        throw BadZipFile("The entry " + name_repr(name) +
                         " of the zip archive is larger than the " + std::to_string(max_size) +
                         " bytes allowed for it");
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(entry.info().size));
    entry.read_to([&](std::string_view piece) {
        // The claim may be too low, so the real bytes are counted as well, before the append: with
        // max_size 100000 a first piece of 65536 fits, and a second full one would make 131072 and
        // throws.
        if (out.size() + piece.size() > max_size) {
            throw BadZipFile("The entry " + name_repr(name) +
                             " of the zip archive is larger than "
                             "the " +
                             std::to_string(max_size) + " bytes allowed for it");
        }
        out.append(piece);
    });
    return out;
}

}  // namespace vexa::zip
