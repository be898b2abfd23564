/*
 * Reads tables of the dBase family into typed column batches. Constructing a DbfTable opens the
 * file and parses its header into fields, a schema and a text decoder, and opens the memo file
 * when a visible field needs one. read_records then walks the fixed-length records in large
 * pieces, skips the deleted ones and hands each field's bytes to read_value, which appends one
 * value or null to the field's column. Checks made on the header let the record loop slice and
 * index without checking again. After close no records can be read.
 */
#include "sqlengines/dbf_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "util/ascii.hpp"
#include "util/datetime.hpp"
#include "util/utf8.hpp"

namespace vexa::sqlengines {

namespace {

namespace fs = std::filesystem;

// The file starts with 32 fixed bytes, followed by one 32-byte descriptor per field and the end
// mark 0x0D. A table of two fields thus needs a header of at least 32 + 2 * 32 + 1 = 97 bytes.
constexpr std::size_t k_header_bytes = 32;
constexpr std::size_t k_descriptor_bytes = 32;
constexpr char k_descriptors_end = 0x0D;
constexpr char k_memo_end = 0x1A;
// The Julian day number of 1970-01-01, and of the first and last days a date column holds.
constexpr std::int64_t k_julian_epoch = 2440588;
constexpr std::int64_t k_julian_first = 1721426;  // 0001-01-01
constexpr std::int64_t k_julian_last = 5373484;   // 9999-12-31
// Being 64 bits wide, it makes the date and time arithmetic in read_value run in 64 bits too.
constexpr std::int64_t k_millis_per_day = 86'400'000;
// Records read from the file at once.
constexpr std::size_t k_read_bytes = std::size_t{1} << 20;

// Little-endian, put together byte by byte, so neither the alignment of the pointer nor the byte
// order of the machine matters. The casts to unsigned char keep bytes from 0x80 up from being
// sign-extended over the other byte. The bytes F4 01 give 0x01F4, which is 500.
std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                      (static_cast<unsigned char>(p[1]) << 8));
}
// Goes from the last byte to the first, so that p[0] ends in the lowest bits: 01 02 00 00 gives
// 0x0201, which is 513. The caller must have four bytes at p.
std::uint32_t le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
std::uint64_t le64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
// Big-endian numbers occur only in .fpt memo files; the table itself and .dbt files are read with
// the little-endian functions.
std::uint32_t be32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
// The bytes 00 40 give 64 here, while le16 would make 16384 of them.
std::uint16_t be16(const char* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                      static_cast<unsigned char>(p[1]));
}

std::string hex_byte(unsigned value) {
    constexpr char k_digits[] = "0123456789abcdef";
    return std::string("0x") + k_digits[(value >> 4) & 0xF] + k_digits[value & 0xF];
}

// Several readings hang on this answer: whether 'B' is an eight-byte double or a memo, whether
// descriptor byte 18 holds field flags, and whether the decimal count of a 'C' field belongs to
// its length.
bool is_visual_foxpro(std::uint8_t version) {
    return version == 0x30 || version == 0x31 || version == 0x32;
}
// Decides only which memo file ending open_memo tries first. How the memo file is read follows
// from the ending found.
bool uses_fpt_memo(std::uint8_t version) {
    return is_visual_foxpro(version) || version == 0xF5 || version == 0xFB;
}
// The versions whose .dbt file gives its own block size and may start a memo with a signature and
// a length. For an .fpt file the answer has no effect.
bool is_dbase4(std::uint8_t version) {
    return version == 0x8B || version == 0xCB || version == 0x7B || version == 0x8E;
}
// The first test of whether the file is a table at all: read_header refuses other version bytes
// before it uses any length from the header.
bool is_known_version(std::uint8_t version) {
    switch (version) {
        case 0x02:  // FoxBase
        case 0x03:  // dBase III, FoxPro, Clipper without memo
        case 0x30:  // Visual FoxPro
        case 0x31:  // Visual FoxPro with autoincrement
        case 0x32:  // Visual FoxPro with varchar or varbinary
        case 0x43:  // dBase IV SQL table
        case 0x63:  // dBase IV SQL system file
        case 0x7B:  // dBase IV with memo
        case 0x83:  // dBase III with memo
        case 0x8B:  // dBase IV with memo
        case 0x8E:  // dBase IV with SQL table
        case 0xB3:  // FlagShip
        case 0xCB:  // dBase IV SQL table with memo
        case 0xE5:  // HiPer-Six with memo
        case 0xF5:  // FoxPro 2 with memo
        case 0xFB:  // FoxBASE with memo
            return true;
        default:
            return false;
    }
}

// The codec of the language driver byte of a header; ASCII for none or one not known.
std::string_view codepage_of_driver(std::uint8_t driver) {
    // Consulted only when the settings name no code page. Many driver bytes share one codec: 0x26
    // and 0x65 both give cp866.
    switch (driver) {
        case 0x01:
        case 0x09:
        case 0x0B:
        case 0x0D:
        case 0x0F:
        case 0x11:
        case 0x15:
        case 0x18:
        case 0x19:
        case 0x1B:
            return "cp437";
        case 0x02:
        case 0x0A:
        case 0x0E:
        case 0x10:
        case 0x12:
        case 0x14:
        case 0x16:
        case 0x1A:
        case 0x1D:
        case 0x25:
        case 0x37:
            return "cp850";
        case 0x03:
        case 0x57:
        case 0x58:
        case 0x59:
            return "cp1252";
        case 0x04:
            return "mac_roman";
        case 0x08:
        case 0x17:
        case 0x66:
            return "cp865";
        case 0x13:
        case 0x7B:
            return "cp932";
        case 0x1C:
            return "cp863";
        case 0x1F:
        case 0x22:
        case 0x23:
        case 0x40:
        case 0x64:
            return "cp852";
        case 0x24:
            return "cp860";
        case 0x26:
        case 0x65:
            return "cp866";
        case 0x4D:
        case 0x7A:
            return "cp936";
        case 0x4E:
        case 0x79:
            return "cp949";
        case 0x4F:
        case 0x78:
            return "cp950";
        case 0x50:
        case 0x7C:
            return "cp874";
        case 0x67:
            return "cp861";
        case 0x6A:
            return "cp737";
        case 0x6B:
            return "cp857";
        case 0x7D:
            return "cp1255";
        case 0x7E:
            return "cp1256";
        case 0x96:
            return "mac_cyrillic";
        case 0xC8:
            return "cp1250";
        case 0xC9:
            return "cp1251";
        case 0xCA:
            return "cp1254";
        case 0xCB:
            return "cp1253";
        case 0xCC:
            return "cp1257";
        case 0xF0:
            return "utf8";
        default:
            return "ascii";
    }
}

// True for the types whose record bytes hold a block number and not the value. read_header opens
// the memo file when a visible field has such a type, and the last branch of read_value follows
// the number.
bool is_memo_type(char type, std::uint8_t version) {
    return type == 'M' || type == 'G' || type == 'P' || type == 'W' ||
           (type == 'B' && !is_visual_foxpro(version));
}

// Fixes the column type that read_value later appends to, so the two switches must change
// together. The 'N' branch of read_value even looks at the column type to choose between a float,
// a 64-bit and a 128-bit number.
data::DataType column_type(const DbfField& field, std::uint8_t version) {
    using data::TypeId;
    switch (field.type) {
        case 'C':
        case 'V':
        case 'M':
            return data::make_type(TypeId::string);
        case 'N':
            if (field.decimals > 0) return data::make_type(TypeId::float64);
            // Eighteen digits always fit 64 bits, whose limit is about 9.2 * 10^18, while nineteen
            // may not: 9999999999999999999 is already too large. Wider fields therefore get 128
            // bits.
            return data::make_type(field.length <= 18 ? TypeId::int64 : TypeId::int128);
        case 'F':
            return data::make_type(TypeId::float64);
        case 'B':
            return data::make_type(is_visual_foxpro(version) ? TypeId::float64 : TypeId::bytes);
        case 'I':
        case '+':
            return data::make_type(TypeId::int32);
        case 'Y':
            // The file stores the amount as a 64-bit integer counting ten-thousandths, hence 19
            // digits with 4 after the point.
            return data::make_decimal(19, 4);
        case 'D':
            return data::make_type(TypeId::date);
        case 'T':
            return data::make_datetime();
        case 'L':
            return data::make_type(TypeId::boolean);
        default:  // G, P, W, Q
            return data::make_type(TypeId::bytes);
    }
}

// The fixed length a field type requires, or 0 when any length does.
std::size_t required_length(char type, std::uint8_t version) {
    // read_value takes four or eight bytes of these types without looking at the field's length,
    // so a wrong length must be refused while the header is read.
    switch (type) {
        case 'D':
        case 'T':
        case 'Y':
            return 8;
        case 'I':
        case '+':
            return 4;
        case 'B':
            return is_visual_foxpro(version) ? 8 : 0;
        default:
            return 0;
    }
}

// The type '0' is missing here because read_header takes it out before this test. A NUL type is
// refused too, since the view ends before the literal's terminator.
bool is_known_type(char type) {
    return std::string_view("CVMNFBIYDTL+GPWQ").find(type) != std::string_view::npos;
}

// Numbers, dates and memo block numbers are padded with blanks or NULs on either side. Text fields
// do not pass through here and keep their padding.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\0'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Never returns, which callers rely on: they use the parsed value right after the check. Bytes
// outside printable ASCII are shown as escapes, so 0x1A appears as \x1a and a binary field cannot
// garble the message.
[[noreturn]] void bad_value(std::string_view what, std::string_view raw) {
    std::string shown;
    for (char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            shown += "\\x" + hex_byte(byte).substr(2);
        }
    }
    throw DbfError("invalid " + std::string(what) + " value '" + shown + "'");
}

// Also true for an empty view, so a caller that treats empty input differently has to test for it
// first.
bool all_bytes(std::string_view raw, char byte) {
    return std::all_of(raw.begin(), raw.end(), [&](char c) { return c == byte; });
}

// A whole number of at most 38 digits, with an optional sign.
std::optional<data::Int128> parse_int128(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Numbers of 38 digits stay below 10^38, and the type holds up to about 1.7 * 10^38, so the
    // loop cannot overflow. A sign alone leaves nothing to read and gives no value.
    if (text.empty() || text.size() > 38) return std::nullopt;
    data::Int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// std::from_chars takes no leading plus sign, so it is removed first. The whole text must be used
// up: "12.5" reads, "12.5x" gives no value.
std::optional<double> parse_double(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Decodes the texts of one table: ASCII bytes are copied as they are for the codecs that keep
// them, every other text goes through the codec with the table's error rule.
class DbfTable::Decoder {
  public:
    // Strict UTF-8 is set apart because it needs no conversion, only a check. The UTF-16 and
    // UTF-32 codecs lose the ASCII shortcut: there the bytes 41 00 are both below 0x80 but
    // together make one letter.
    Decoder(const CsvEncoding& encoding, DecodeErrors errors)
        : decoder_(encoding, errors),
          check_utf8_(encoding.codec == CsvCodec::utf8 && errors == DecodeErrors::strict),
          ascii_kept_(!encoding.iconv_name.starts_with("UTF-16") &&
                      !encoding.iconv_name.starts_with("UTF-32")) {}

    // Replaces the content of out, so one string can serve for many values. A strict decoding
    // error leaves as an exception, which read_records completes with the record and the field.
    void decode(std::string_view bytes, std::string& out) {
        out.clear();
        if (ascii_kept_ && std::all_of(bytes.begin(), bytes.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            })) {
            out.assign(bytes);
            return;
        }
        // Text that passes the check is already what the column needs and is copied unchanged.
        // Text that fails throws with the position details the check found.
        if (check_utf8_) {
            if (const auto error = util::utf8_decode_error(bytes)) {
                throw util::UnicodeDecodeError(*error);
            }
            out.assign(bytes);
            return;
        }
        decoder_.decode_text(bytes, out);
    }

  private:
    Utf8Decoder decoder_;
    bool check_utf8_;
    bool ascii_kept_;
};

// A memo file: dBase's .dbt (blocks ended by 0x1A, or dBase IV's blocks that give their
// length) or FoxPro's .fpt (blocks that give their type and length).
class DbfTable::Memo {
  public:
    // Opens the file and settles the block size, on which every later offset depends. The caller
    // chooses the format by the two flags; dbase4 counts only when fpt is false.
    Memo(const fs::path& path, bool fpt, bool dbase4) : path_(path), fpt_(fpt) {
        file_.open(path, std::ios::binary);
        if (!file_) util::throw_os_error(errno, path.string());
        std::error_code error;
        size_ = fs::file_size(path, error);
        if (error) util::throw_os_error(error.value(), path.string());
        std::array<char, 32> header{};
        // Every format keeps its block size, if it gives one, within the first 32 bytes, so a
        // shorter file is refused before they are read.
        if (size_ < header.size()) throw DbfError("the memo file " + path.string() + " is damaged");
        read_at(0, header.data(), header.size());
        if (fpt_) {
            block_size_ = be16(header.data() + 6);
        } else if (dbase4) {
            block_size_ = le16(header.data() + 20);
            if (block_size_ == 0) block_size_ = 512;
            signed_blocks_ = true;
        } else {
            block_size_ = 512;
        }
        // Only an .fpt file can get here with 0, since the other two branches fall back to 512. A
        // size of 0 would make read divide by zero.
        if (block_size_ == 0) {
            throw DbfError("the memo file " + path.string() + " gives a block size of 0");
        }
    }

    //! The bytes of the memo that starts at `block`; empty for block 0 (no memo).
    std::string read(std::uint64_t block) {
        std::string out;
        if (block == 0) return out;
        // Blocks are counted from the start of the file, so with blocks of 512 bytes block 3
        // starts at byte 1536.
        const std::uint64_t offset = block * block_size_;
        // The division undoes the multiplication: if the product wrapped around 64 bits, it does
        // not give the block back, and the number is refused like one past the end.
        if (offset >= size_ || offset / block_size_ != block) {
            throw DbfError("memo block " + std::to_string(block) +
                           " lies beyond the end of the memo file");
        }
        if (fpt_) {
            char head[8];
            // Tested before the subtraction of the head below; with fewer than eight bytes left
            // the unsigned difference would wrap to a huge number and let any length pass.
            if (size_ - offset < sizeof head) cut_short(block);
            read_at(offset, head, sizeof head);
            const std::uint32_t length = be32(head + 4);
            // The length comes from the file, so it is held against the bytes really left before
            // memory is taken for it.
            if (length > size_ - offset - sizeof head) cut_short(block);
            out.resize(length);
            read_at(offset + sizeof head, out.data(), length);
            return out;
        }
        // A block with fewer than eight bytes left cannot hold a signature and a length, and is
        // read as marked text below.
        if (signed_blocks_ && size_ - offset >= 8) {
            char head[8];
            read_at(offset, head, sizeof head);
            // Without the signature the block is read like dBase III text, up to its end mark.
            if (std::memcmp(head, "\xFF\xFF\x08\x00", 4) == 0) {
                const std::uint32_t length = le32(head + 4);
                // The stored length counts its own eight bytes: 108 means 100 bytes of memo. A
                // length below eight must be caught first, as the unsigned subtraction after it
                // would wrap.
                if (length < sizeof head || length - sizeof head > size_ - offset - sizeof head) {
                    cut_short(block);
                }
                out.resize(length - sizeof head);
                read_at(offset + sizeof head, out.data(), out.size());
                return out;
            }
        }
        // The text runs to its end mark, or to the end of the file.
        std::string piece(512, '\0');
        // Goes on in steps of 512 bytes from the start of the memo, whatever the block size. A
        // memo of 700 bytes takes two steps, and the second stops at the mark.
        for (std::uint64_t at = offset; at < size_; at += piece.size()) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_ - at));
            read_at(at, piece.data(), count);
            const std::string_view got(piece.data(), count);
            const std::size_t end = got.find(k_memo_end);
            // Without a mark, end is npos and substr gives the whole piece; with one, the mark
            // itself is left out.
            out.append(got.substr(0, end));
            if (end != std::string_view::npos) break;
        }
        return out;
    }

  private:
    [[noreturn]] static void cut_short(std::uint64_t block) {
        throw DbfError("the memo in block " + std::to_string(block) + " is cut short");
    }

    void read_at(std::uint64_t offset, char* out, std::size_t count) {
        // An earlier short read leaves the stream in a failed state, in which seekg does nothing,
        // so the state is cleared before each seek.
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(out, static_cast<std::streamsize>(count));
        // A short read is an error here, since callers have already compared offset and count with
        // the file size.
        if (static_cast<std::size_t>(file_.gcount()) != count) {
            throw DbfError("the memo file " + path_.string() + " cannot be read");
        }
    }

    fs::path path_;
    std::ifstream file_;
    std::uint64_t size_ = 0;
    std::uint64_t block_size_ = 512;
    // Chosen by the ending of the memo file, not by the version of the table.
    bool fpt_ = false;
    bool signed_blocks_ = false;  // dBase IV: blocks may start with FF FF 08 00 and their length
};

// Leaves the table ready for read_records or throws. The size is taken before the header is
// parsed, because read_header compares the lengths the header gives with it.
DbfTable::DbfTable(const fs::path& path, DbfSettings settings) : settings_(std::move(settings)) {
    file_.open(path, std::ios::binary);
    if (!file_) util::throw_os_error(errno, path.string());
    std::error_code error;
    // On Linux a stream may open a directory without an error, so this case is tested apart and
    // reported as EISDIR.
    if (fs::is_directory(path, error)) util::throw_os_error(EISDIR, path.string());
    file_size_ = fs::file_size(path, error);
    if (error) util::throw_os_error(error.value(), path.string());
    read_header(path);
}

// Defined here because Decoder and Memo are complete types only in this file, and destroying what
// the table holds of them needs that.
DbfTable::~DbfTable() = default;

// The order of steps matters. Version and lengths are checked first, the codec must exist before
// the field names are decoded, all descriptors must be read before the flag bits are compared with
// the null flags field, and the memo file is opened last, once it is known that a visible field
// needs it.
void DbfTable::read_header(const fs::path& path) {
    std::array<char, k_header_bytes> header{};
    if (file_size_ < header.size()) throw DbfError("not a DBF table: the file is too short");
    file_.read(header.data(), header.size());
    version_ = static_cast<std::uint8_t>(header[0]);
    // Tested before the general version check so that these tables get a message of their own and
    // not the one for an unknown version byte.
    if (version_ == 0x04 || version_ == 0x8C) {
        throw DbfError("dBase 7 tables are not supported");
    }
    if (!is_known_version(version_)) {
        throw DbfError("not a DBF table: unknown version byte " + hex_byte(version_));
    }
    record_count_ = le32(header.data() + 4);
    header_length_ = le16(header.data() + 8);
    record_length_ = le16(header.data() + 10);
    // These limits protect later arithmetic: a header shorter than 33 bytes leaves no descriptors,
    // one longer than the file would make the subtraction in read_records wrap, and a record
    // length of 0 would make it divide by zero.
    if (header_length_ < k_header_bytes + 1 || header_length_ > file_size_ || record_length_ == 0) {
        throw DbfError("not a DBF table: its header gives a header length of " +
                       std::to_string(header_length_) + " and a record length of " +
                       std::to_string(record_length_));
    }

    // A code page from the settings wins over the one the file names in header byte 29.
    const CsvEncoding encoding = csv_encoding(
        settings_.codepage.empty() ? codepage_of_driver(static_cast<std::uint8_t>(header[29]))
                                   : std::string_view(settings_.codepage));
    decoder_ = std::make_unique<Decoder>(encoding, settings_.errors);
    // Names are decoded with replacement whatever the settings say, so a damaged field name does
    // not keep the table from opening under the strict rule.
    Decoder names(encoding, DecodeErrors::replace);

    std::string descriptors(header_length_ - k_header_bytes, '\0');
    file_.read(descriptors.data(), static_cast<std::streamsize>(descriptors.size()));
    if (static_cast<std::size_t>(file_.gcount()) != descriptors.size()) {
        throw DbfError("not a DBF table: the header cannot be read");
    }
    const bool vfp = is_visual_foxpro(version_);
    // Byte 0 of every record is the deletion mark, so the first field starts at 1.
    std::size_t offset = 1;
    // The next free bit of the null flags field. Bits are handed out in descriptor order, so the
    // count goes on through system fields as well.
    int bit = 0;
    bool memo_fields = false;
    // Stops at the end mark or when less than a whole descriptor is left. Bytes after the mark are
    // not taken for fields.
    for (std::size_t at = 0;
         at + k_descriptor_bytes <= descriptors.size() && descriptors[at] != k_descriptors_end;
         at += k_descriptor_bytes) {
        const char* d = descriptors.data() + at;
        DbfField field;
        // Names are the bytes up to the first NUL with their ASCII letters lower-cased, as
        // python's dbf gives them (the files store them in capitals).
        std::string_view raw_name(d, 11);
        names.decode(util::ascii_lower(raw_name.substr(0, raw_name.find('\0'))), field.name);
        field.type = d[11];
        field.length = static_cast<unsigned char>(d[16]);
        field.decimals = static_cast<unsigned char>(d[17]);
        const auto flags = vfp ? static_cast<unsigned char>(d[18]) : 0u;
        // With a length byte of 44 and a decimal count of 1, the field is 44 + 1 * 256 = 300 bytes
        // long. The count is then set to 0, as it no longer means decimals.
        if (field.type == 'C' && !vfp) {
            // Clipper and FoxPro keep the high byte of a long text field's length in its
            // decimal count.
            field.length += std::size_t{field.decimals} << 8;
            field.decimals = 0;
        }
        // The offset moves on before any field is skipped, since hidden fields take up room in the
        // record too.
        field.offset = offset;
        offset += field.length;
        // This field holds the flag bits of the others. It is kept aside for read_records and
        // becomes no column.
        if (field.type == '0') {
            null_flags_field_ = field;
            null_flags_ = &null_flags_field_;
            continue;
        }
        if (!is_known_type(field.type)) {
            throw DbfError("field " + field.name + " has the type '" + std::string(1, field.type) +
                           "', which is not supported");
        }
        const std::size_t required = required_length(field.type, version_);
        // A length of 0 is refused for every type, because read_value looks at the first byte of a
        // logical field and read_records at the last byte of a variable-length one.
        if (field.length == 0 || (required != 0 && field.length != required)) {
            throw DbfError("field " + field.name + " of type '" + std::string(1, field.type) +
                           "' has the length " + std::to_string(field.length));
        }
        // A variable-length field takes its length bit before its null bit. A nullable 'V' field
        // followed by a nullable 'I' field uses bits 0 and 1 for the first and bit 2 for the
        // second.
        if (field.type == 'V' || field.type == 'Q') field.varlength_bit = bit++;
        if ((flags & 0x02u) != 0) field.null_bit = bit++;
        if ((flags & 0x01u) != 0) continue;  // a system field of Visual FoxPro
        memo_fields = memo_fields || is_memo_type(field.type, version_);
        fields_.push_back(std::move(field));
    }
    if (fields_.empty()) throw DbfError("not a DBF table: it has no fields");
    // Guarantees that every slice taken from a record lies inside it. A record longer than its
    // fields is accepted, and the rest is ignored.
    if (offset > record_length_) {
        throw DbfError("not a DBF table: its header gives a record length of " +
                       std::to_string(record_length_) + ", but its fields take " +
                       std::to_string(offset));
    }
    // Bits beyond the null flags field, or without one, flag nothing.
    const std::size_t flag_bits = null_flags_ ? null_flags_->length * 8 : 0;
    // read_records picks the flag byte without a bounds check, so bits out of reach become -1,
    // which it takes as not flagged. A flags field of one byte serves bits 0 to 7; a field given
    // bit 8 loses it.
    for (DbfField& field : fields_) {
        if (field.null_bit >= static_cast<int>(flag_bits)) field.null_bit = -1;
        if (field.varlength_bit >= static_cast<int>(flag_bits)) field.varlength_bit = -1;
    }

    auto schema = std::make_shared<data::Schema>();
    for (const DbfField& field : fields_) {
        schema->push_back({field.name, column_type(field, version_)});
    }
    // From here on the schema is shared with every batch made by read_records, with columns in the
    // order of fields_.
    schema_ = std::move(schema);
    if (memo_fields) open_memo(path);
}

// Looks beside the table for a file of the same name with a memo ending, the usual format for the
// version first, in lower and upper case because file systems may tell them apart. For data.dbf of
// FoxPro 2 that is data.fpt, data.FPT, data.dbt, data.DBT; the first regular file wins.
void DbfTable::open_memo(const fs::path& path) {
    const bool fpt = uses_fpt_memo(version_);
    const std::array<std::string, 4> endings =
        fpt ? std::array<std::string, 4>{".fpt", ".FPT", ".dbt", ".DBT"}
            : std::array<std::string, 4>{".dbt", ".DBT", ".fpt", ".FPT"};
    for (const std::string& ending : endings) {
        fs::path candidate = path;
        candidate.replace_extension(ending);
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            memo_ = std::make_unique<Memo>(candidate, ending == ".fpt" || ending == ".FPT",
                                           is_dbase4(version_));
            return;
        }
    }
    // Returning without a memo file leaves memo_ empty, and read_value then gives null for every
    // memo field.
    if (settings_.ignore_memos) return;
    fs::path expected = path;
    expected.replace_extension(endings[0]);
    // Names the ending tried first, which is the one this version normally uses.
    util::throw_os_error(ENOENT, expected.string());
}

// Holds the visible columns only: system fields and the null flags field were left out of fields_.
std::vector<std::string> DbfTable::field_names() const {
    std::vector<std::string> names;
    names.reserve(fields_.size());
    for (const DbfField& field : fields_) names.push_back(field.name);
    return names;
}

// Reads all records into memory. Each call starts again at the first record, so it can be repeated
// until close is called.
std::vector<data::Batch> DbfTable::read_records() {
    if (!file_.is_open()) throw DbfError("the table is closed");
    // Division rounds down, so bytes after the last whole record do no harm: 1000 bytes with a
    // header of 97 and records of 30 hold (1000 - 97) / 30 = 30 records.
    const std::uint64_t whole = (file_size_ - header_length_) / record_length_;
    if (record_count_ > whole) {
        throw DbfError("the file is cut short: its header announces " +
                       std::to_string(record_count_) + " records, it holds " +
                       std::to_string(whole));
    }
    std::vector<data::Batch> batches;
    std::vector<data::Column> columns;
    // Gives a fresh, empty column per field. It has to run after each batch, whose columns have
    // been moved away.
    auto start_batch = [&] {
        columns.clear();
        for (const data::Field& field : *schema_) columns.emplace_back(field.type);
    };
    start_batch();
    std::size_t rows = 0;
    std::string text;

    // Whole records only, so none is split between two reads. Records of 100 bytes are read 10485
    // at a time.
    const std::size_t per_read = std::max<std::size_t>(1, k_read_bytes / record_length_);
    std::string buffer(per_read * record_length_, '\0');
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(header_length_));
    for (std::uint32_t first = 0; first < record_count_;) {
        const std::size_t count = std::min<std::size_t>(per_read, record_count_ - first);
        file_.read(buffer.data(), static_cast<std::streamsize>(count * record_length_));
        if (static_cast<std::size_t>(file_.gcount()) != count * record_length_) {
            throw DbfError("the file cannot be read past record " + std::to_string(first));
        }
        for (std::size_t r = 0; r < count; ++r) {
            const std::string_view record(buffer.data() + r * record_length_, record_length_);
            // Deleted records are skipped before any value is parsed, so bad data in them raises
            // no error.
            if (record[0] == '*') continue;
            const std::string_view flags =
                null_flags_ ? record.substr(null_flags_->offset, null_flags_->length)
                            : std::string_view();
            // Bit 10 is bit 2 of byte 1. A field without a flag has a negative bit and answers
            // false before flags, which may be empty, is touched.
            auto flag = [&](int bit) {
                return bit >= 0 &&
                       (static_cast<unsigned char>(flags[static_cast<std::size_t>(bit / 8)]) >>
                            (bit % 8) &
                        1u) != 0;
            };
            for (std::size_t f = 0; f < fields_.size(); ++f) {
                const DbfField& field = fields_[f];
                data::Column& column = columns[f];
                std::string_view raw = record.substr(field.offset, field.length);
                try {
                    // Null is tested before the length, since the bytes of a null field need not
                    // hold a usable length.
                    if (flag(field.null_bit)) {
                        column.append_null();
                        continue;
                    }
                    if (flag(field.varlength_bit)) {
                        // When the length bit is set, the last byte of the field tells how many
                        // bytes are in use. In a field of 10 bytes ending in 3, the first three
                        // are the value; 10 or more is refused, as the length byte itself takes
                        // one place.
                        const auto used = static_cast<unsigned char>(raw.back());
                        if (used >= raw.size()) bad_value("variable length", raw);
                        raw = raw.substr(0, used);
                    }
                    read_value(field, raw, text, column);
                } catch (const util::Error& error) {
                    // Adds where the value stands. Records are numbered from 1 and deleted ones
                    // count, so the number gives the place in the file and not the row of the
                    // result.
                    throw DbfError(std::string(error.what()) + " (record " +
                                   std::to_string(first + r + 1) + ", field " + field.name + ")");
                }
            }
            if (++rows == data::k_batch_rows) {
                batches.emplace_back(schema_, std::move(columns));
                start_batch();
                rows = 0;
            }
        }
        first += static_cast<std::uint32_t>(count);
    }
    // The last batch is usually not full. If no record is left the list stays empty, and the
    // columns are known from the schema alone.
    if (rows > 0) batches.emplace_back(schema_, std::move(columns));
    return batches;
}

// Every path appends exactly one value or null, or throws, which keeps the columns of a batch
// equally long. The bytes come already cut to their used length, and text is a buffer reused from
// call to call.
void DbfTable::read_value(const DbfField& field, std::string_view raw, std::string& text,
                          data::Column& column) {
    switch (field.type) {
        case 'C':
        case 'V':
            decoder_->decode(raw, text);
            column.append_text(text);
            return;
        case 'N':
        case 'F': {
            const std::string_view digits = trim(raw);
            // A blank field has no value, and asterisks are what dBase programs write when a
            // number does not fit its field. Both become null.
            if (digits.empty() || all_bytes(digits, '*')) {
                column.append_null();
                return;
            }
            if (column.type().id == data::TypeId::float64) {
                const auto value = parse_double(digits);
                if (!value) bad_value("numeric", raw);
                column.append<double>(*value);
                return;
            }
            std::optional<data::Int128> value = parse_int128(digits);
            if (!value) {
                // A whole number written with a fraction ("5.", "5.00") still reads.
                const auto number = parse_double(digits);
                // Also stops "nan" and "inf", which std::from_chars accepts: the first is unequal
                // to itself, the second exceeds the limit. "5.50" fails because cutting off its
                // fraction changes it.
                if (!number || std::trunc(*number) != *number || std::abs(*number) >= 1e38) {
                    bad_value("whole number", raw);
                }
                value = static_cast<data::Int128>(*number);
            }
            if (column.type().id == data::TypeId::int64) {
                // Short fields can still hold large numbers through an exponent: "1e30" passes the
                // check above as a whole number but does not fit 64 bits.
                if (*value > std::numeric_limits<std::int64_t>::max() ||
                    *value < std::numeric_limits<std::int64_t>::min()) {
                    bad_value("whole number", raw);
                }
                column.append<std::int64_t>(static_cast<std::int64_t>(*value));
            } else {
                column.append<data::Int128>(*value);
            }
            return;
        }
        case 'L':
            switch (raw[0]) {
                case 'T':
                case 't':
                case 'Y':
                case 'y':
                    column.append<std::uint8_t>(1);
                    return;
                case 'F':
                case 'f':
                case 'N':
                case 'n':
                    column.append<std::uint8_t>(0);
                    return;
                // A question mark, a blank or a NUL means that the value was never set, which
                // differs from false.
                case '?':
                case ' ':
                case '\0':
                    column.append_null();
                    return;
                default:
                    bad_value("logical", raw);
            }
        case 'D': {
            const std::string_view digits = trim(raw);
            // An empty date may be stored as blanks, NULs or zeros, and all of them become null.
            if (digits.empty() || all_bytes(digits, '0')) {
                column.append_null();
                return;
            }
            int parts[3] = {0, 0, 0};
            // Exactly eight digits are required before the slices below are taken: "20240229"
            // splits into 2024, 2 and 29. Whether that day exists is checked afterwards.
            if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; })) {
                bad_value("date", raw);
            }
            std::from_chars(digits.data(), digits.data() + 4, parts[0]);
            std::from_chars(digits.data() + 4, digits.data() + 6, parts[1]);
            std::from_chars(digits.data() + 6, digits.data() + 8, parts[2]);
            const auto month = static_cast<unsigned>(parts[1]);
            const auto day = static_cast<unsigned>(parts[2]);
            if (!util::is_valid_date(parts[0], month, day)) bad_value("date", raw);
            column.append<std::int32_t>(util::Date::from_civil(parts[0], month, day).days);
            return;
        }
        case 'T': {
            if (all_bytes(raw, ' ') || all_bytes(raw, '\0')) {
                column.append_null();
                return;
            }
            // The first four bytes are the Julian day number, the next four the milliseconds since
            // midnight.
            const auto day = static_cast<std::int32_t>(le32(raw.data()));
            const auto millis = static_cast<std::int32_t>(le32(raw.data() + 4));
            // The limits keep the result within the years 1 to 9999, and so the product below far
            // from the end of 64 bits.
            if (day < k_julian_first || day > k_julian_last || millis < 0 ||
                millis >= k_millis_per_day) {
                bad_value("date and time", raw);
            }
            // The result counts microseconds from 1970-01-01. Day 2440589 with 1000 milliseconds
            // gives 86,400,000,000 + 1,000,000 = 86,401,000,000, one second into 1970-01-02.
            column.append<std::int64_t>((day - k_julian_epoch) * k_millis_per_day * 1000 +
                                        std::int64_t{millis} * 1000);
            return;
        }
        case 'I':
        case '+':
            column.append<std::int64_t>(static_cast<std::int32_t>(le32(raw.data())));
            return;
        case 'Y':
            // The cast to a signed 64-bit number comes before the widening, so negative amounts
            // stay negative. The stored integer 123400 is the amount 12.3400 under the column's
            // four decimals.
            column.append<data::Int128>(static_cast<std::int64_t>(le64(raw.data())));
            return;
        case 'Q':
            // Binary data, appended without decoding.
            column.append_text(raw);
            return;
        case 'B':
            if (is_visual_foxpro(version_)) {
                double value = 0;
                const std::uint64_t bits = le64(raw.data());
                // The bits are copied, not converted, into the double. Going through le64 first
                // makes this right on machines of either byte order.
                std::memcpy(&value, &bits, sizeof value);
                column.append<double>(value);
                return;
            }
            [[fallthrough]];
        default: {  // the memo types
            // Reached when the memo file is missing and the settings allow that; otherwise the
            // table would not have opened.
            if (!memo_) {
                column.append_null();
                return;
            }
            std::uint64_t block = 0;
            // A field of four bytes holds the block number in binary, any other length holds it as
            // digits padded with blanks. A field of ten bytes with "12" at its end means block 12.
            if (raw.size() == 4) {
                block = le32(raw.data());
            } else {
                const std::string_view digits = trim(raw);
                // A blank field leaves block at 0, for which Memo::read returns nothing, so the
                // value becomes an empty text and not null.
                if (!digits.empty()) {
                    const auto [end, ec] =
                        std::from_chars(digits.data(), digits.data() + digits.size(), block);
                    if (ec != std::errc() || end != digits.data() + digits.size()) {
                        bad_value("memo block", raw);
                    }
                }
            }
            const std::string bytes = memo_->read(block);
            // Only 'M' holds text and goes through the codec; the other memo types are binary and
            // are kept byte for byte.
            if (field.type == 'M') {
                decoder_->decode(bytes, text);
                column.append_text(text);
            } else {
                column.append_text(bytes);
            }
            return;
        }
    }
}

// Can be called more than once. Afterwards read_records throws, while the field names and the
// schema stay available.
void DbfTable::close() {
    if (file_.is_open()) file_.close();
    memo_.reset();
}

}  // namespace vexa::sqlengines
