#pragma once
// Zip archives read entry by entry (the workbook files): an entry is found by its exact name and
// its bytes come out in pieces, so that a part of any size streams into a reader (for XML parts,
// xml::StreamReader) in bounded memory.
//
// Archives come from users, so what an entry unpacks to is capped (Limits): the size one entry
// may unpack to, the size all entries of one archive may unpack to together (an archive whose
// entries share their data, or many entries), and the ratio of unpacked to packed bytes once an
// entry is past a few megabytes. The caps hold for the bytes actually unpacked, whatever the
// archive's directory claims; a claim over a cap is refused before anything is unpacked.
//
// Errors: BadZipFile for a file that is no zip archive, a damaged archive or entry (a bad
// checksum, broken compressed data), an encrypted entry or a cap; util::KeyError for a name the
// archive does not hold; the OSError kinds for a file that cannot be opened.
//
// Ownership: an Archive owns the open archive (move-only); an EntryStream keeps its archive
// open. An archive and its streams are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vexa::zip {

//! A damaged or refused archive; Python's name for it.
class BadZipFile : public util::Error {
  public:
    using Error::Error;
};

struct Limits {
    //! The bytes one entry may unpack to.
    std::uint64_t max_entry_size = std::uint64_t{4} << 30;
    //! The bytes all entries read from one archive may unpack to together.
    std::uint64_t max_total_size = std::uint64_t{16} << 30;
    //! Unpacked bytes per packed byte an entry may reach once past `ratio_floor` unpacked bytes
    //! (deflate reaches about 1000 at most; workbook parts stay far below 100). At least 1.
    std::uint64_t max_ratio = 200;
    std::uint64_t ratio_floor = std::uint64_t{16} << 20;
};

//! An entry as the archive's directory describes it.
struct EntryInfo {
    std::string name;
    std::uint64_t size = 0;             //!< unpacked, as claimed
    std::uint64_t compressed_size = 0;  //!< packed
};

namespace detail {
struct ArchiveState;
struct EntryState;
}  // namespace detail

//! The bytes of one entry, read in order.
class EntryStream {
  public:
    ~EntryStream();
    EntryStream(EntryStream&&) noexcept;
    EntryStream& operator=(EntryStream&&) noexcept;

    //! Copies up to `size` next bytes to `buffer` and returns how many; 0 at the end. Throws
    //! BadZipFile when the entry is damaged or passes a cap; the stream is of no further use
    //! then.
    std::size_t read(char* buffer, std::size_t size);
    //! Hands the remaining bytes to `consumer` in pieces of at most 64 KiB, in order. Throws
    //! what read() throws and what `consumer` throws.
    void read_to(const std::function<void(std::string_view piece)>& consumer);

    const EntryInfo& info() const;

  private:
    friend class Archive;
    explicit EntryStream(std::unique_ptr<detail::EntryState> state);
    std::unique_ptr<detail::EntryState> state_;
};

class Archive {
  public:
    //! Opens the archive at `path` for reading. Throws FileNotFoundError and the other OSError
    //! kinds when the file cannot be opened, BadZipFile when it is no zip archive (an empty file
    //! included) or its directory is damaged.
    explicit Archive(const std::filesystem::path& path, Limits limits = {});
    ~Archive();
    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;

    //! The names of all entries, in the archive's order.
    std::vector<std::string> names() const;
    //! The entry called exactly `name`; none when there is no such entry.
    std::optional<EntryInfo> find(std::string_view name) const;
    //! Starts reading the entry `name`. Throws util::KeyError "There is no item named 'NAME' in
    //! the archive" when there is none, and BadZipFile when it cannot be read (encrypted, an
    //! unknown compression) or claims a size over a cap.
    [[nodiscard]] EntryStream open(std::string_view name);
    //! The whole entry `name`, for small parts: throws BadZipFile when it unpacks to more than
    //! `max_size` bytes, and what open() and EntryStream::read() throw.
    [[nodiscard]] std::string read(std::string_view name, std::size_t max_size);

  private:
    std::shared_ptr<detail::ArchiveState> state_;
};

}  // namespace vexa::zip
