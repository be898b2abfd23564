/*
 * Turns an encoding name into a codec, decodes bytes with it, and manages the temporary files that
 * decoded text can be written to. csv_encoding() normalizes the name and looks it up in a table;
 * the resulting CsvEncoding sets up a Utf8Decoder, which opens an iconv descriptor only for codecs
 * that need one. The decoder carries state between calls, namely an unfinished sequence and a
 * stream offset, so pieces must arrive in file order and the final one must be flagged as last.
 * read_decoded_prefix() drives it over the start of a file.
 */
#include "sqlengines/csv_encoding.hpp"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unordered_map>

#include "compat.hpp"
#include "util/ascii.hpp"
#include "util/c_handle.hpp"
#include "util/file_descriptor.hpp"
#include "util/utf8.hpp"

namespace vexa::sqlengines {

namespace {

// Python's spelling rules for codec names: letter case, "-" and " " do not matter.
std::string normalized_codec_name(std::string_view name) {
    std::string out = util::ascii_lower(name);
    // Separators are replaced, not dropped: "UTF-8" becomes "utf_8" while "UTF8" becomes "utf8",
    // so the table needs an entry for both spellings.
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '-' || c == ' '; }, '_');
    return out;
}

// Built on the first call and shared afterwards. Keys must be in the form normalized_codec_name()
// yields, lower case with underscores; a key holding "-" or a capital would never be found. A
// repeated key keeps its first codec, since emplace does not overwrite.
const std::unordered_map<std::string, CsvEncoding>& codec_aliases() {
    static const std::unordered_map<std::string, CsvEncoding> aliases = [] {
        std::unordered_map<std::string, CsvEncoding> map;
        auto add = [&](std::initializer_list<const char*> names, CsvEncoding encoding) {
            for (const char* name : names) map.emplace(name, encoding);
        };
        auto iconv = [](const char* name) { return CsvEncoding{CsvCodec::iconv, name}; };
        add({"utf8", "utf_8", "u8", "utf", "cp65001", "utf_8_sig", "utf8_sig"},
            {CsvCodec::utf8, ""});
        add({"utf8_lossy"}, {CsvCodec::utf8_lossy, ""});
        add({"latin_1", "latin1", "latin", "l1", "iso_8859_1", "iso8859_1", "8859", "cp819",
             "iso_ir_100"},
            {CsvCodec::latin1, ""});
        for (int page = 1250; page <= 1258; ++page) {
            const std::string digits = std::to_string(page);
            const CsvEncoding encoding{CsvCodec::iconv, "CP" + digits};
            map.emplace("cp" + digits, encoding);
            map.emplace("windows_" + digits, encoding);
            map.emplace(digits, encoding);
        }
        for (int part = 2; part <= 16; ++part) {
            // ISO 8859 has no part 12. Part 1 is absent from the loop because the Latin-1 entry
            // above covers it without iconv.
            if (part == 12) continue;
            const std::string digits = std::to_string(part);
            const CsvEncoding encoding{CsvCodec::iconv, "ISO-8859-" + digits};
            map.emplace("iso8859_" + digits, encoding);
            map.emplace("iso_8859_" + digits, encoding);
        }
        add({"cp866", "866", "ibm866"}, iconv("CP866"));
        add({"cp737"}, iconv("CP737"));
        add({"cp857", "857", "ibm857"}, iconv("CP857"));
        add({"cp860", "860", "ibm860"}, iconv("CP860"));
        add({"cp861", "861", "ibm861", "cp_is"}, iconv("CP861"));
        add({"cp863", "863", "ibm863"}, iconv("CP863"));
        add({"cp865", "865", "ibm865"}, iconv("CP865"));
        add({"cp874"}, iconv("CP874"));
        add({"mac_roman", "macroman", "macintosh"}, iconv("MACINTOSH"));
        add({"cp437", "437", "ibm437"}, iconv("CP437"));
        add({"cp850", "850", "ibm850"}, iconv("CP850"));
        add({"cp852", "852", "ibm852"}, iconv("CP852"));
        add({"cp855", "855", "ibm855"}, iconv("CP855"));
        add({"koi8_r"}, iconv("KOI8-R"));
        add({"koi8_u"}, iconv("KOI8-U"));
        add({"mac_cyrillic", "maccyrillic"}, iconv("MAC-CYRILLIC"));
        add({"ascii", "us_ascii", "646"}, iconv("ASCII"));
        add({"utf_16", "utf16"}, iconv("UTF-16"));
        add({"utf_16_le", "utf_16le"}, iconv("UTF-16LE"));
        add({"utf_16_be", "utf_16be"}, iconv("UTF-16BE"));
        add({"utf_32", "utf32"}, iconv("UTF-32"));
        add({"utf_32_le", "utf_32le"}, iconv("UTF-32LE"));
        add({"utf_32_be", "utf_32be"}, iconv("UTF-32BE"));
        add({"gbk", "cp936", "936"}, iconv("GBK"));
        add({"gb2312"}, iconv("GB2312"));
        add({"gb18030"}, iconv("GB18030"));
        add({"big5"}, iconv("BIG5"));
        add({"shift_jis", "sjis", "s_jis"}, iconv("SHIFT_JIS"));
        add({"cp932", "932", "ms932"}, iconv("CP932"));
        add({"euc_jp", "eucjp"}, iconv("EUC-JP"));
        add({"euc_kr", "euckr"}, iconv("EUC-KR"));
        add({"cp949", "949"}, iconv("CP949"));
        add({"cp950", "950"}, iconv("CP950"));
        return map;
    }();
    return aliases;
}

// How many bytes at the end of `bytes` start a UTF-8 sequence that the next piece completes.
std::size_t cut_sequence_length(std::string_view bytes) {
    // A UTF-8 sequence has at most four bytes, so an unfinished one shows its lead byte within the
    // last three. For a tail of E2 82 the lead is found at back = 2 and announces three bytes, so
    // 2 is returned; for E2 82 AC it is found at back = 3, the sequence is complete, and the
    // result is 0.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0u) == 0x80u) continue;  // a continuation byte: look further back
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// The byte is taken as unsigned char so that 0x98 prints as "98" rather than as a sign-extended
// value.
std::string decode_error_text(std::string_view codec, unsigned char byte, std::uint64_t position) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    return "'" + std::string(codec) + "' codec can't decode byte 0x" + hex + " in position " +
           std::to_string(position) + ": illegal multibyte sequence";
}

}  // namespace

CsvEncoding csv_encoding(std::string_view name) {
    const auto found = codec_aliases().find(normalized_codec_name(name));
    if (found == codec_aliases().end()) throw LookupError("unknown encoding: " + std::string(name));
    return found->second;
}

// Owns one conversion descriptor towards UTF-8. A name from the alias table still ends in
// LookupError here if the platform's iconv does not support it.
struct Utf8Decoder::Iconv {
    // iconv_open fails with (iconv_t)-1, never null.
    explicit Iconv(const std::string& from) {
        const iconv_t opened = iconv_open("UTF-8", from.c_str());
        if (opened == reinterpret_cast<iconv_t>(-1)) throw LookupError("unknown encoding: " + from);
        handle.reset(opened);
    }
    util::CHandle<iconv_t, iconv_close> handle;
};

Utf8Decoder::Utf8Decoder(const CsvEncoding& encoding, DecodeErrors errors)
    : encoding_(encoding), errors_(errors) {
    // The strict UTF-8 branch copies bytes without looking at them, so dropping or replacing
    // ill-formed ones needs the lossy branch.
    if (encoding_.codec == CsvCodec::utf8 && errors_ != DecodeErrors::strict) {
        encoding_.codec = CsvCodec::utf8_lossy;
    }
    if (encoding_.codec == CsvCodec::iconv) iconv_ = std::make_unique<Iconv>(encoding_.iconv_name);
}

// Defined here, where Iconv is a complete type, as the unique_ptr member needs for deleting it.
Utf8Decoder::~Utf8Decoder() = default;

void Utf8Decoder::decode(std::string_view bytes, bool last, std::string& out) {
    // Work on the kept tail and the new bytes as one block, so a sequence split between two pieces
    // is seen whole.
    std::string data = std::move(pending_);
    data.append(bytes);
    pending_.clear();
    switch (encoding_.codec) {
        case CsvCodec::utf8:
            out += data;
            break;
        case CsvCodec::latin1:
            // Latin-1 byte values equal their code points: 0xE9 becomes U+00E9. Without the
            // unsigned cast, bytes from 0x80 up could turn negative.
            for (char c : data) util::append_utf8(out, static_cast<unsigned char>(c));
            break;
        case CsvCodec::utf8_lossy: {
            // On the last piece nothing is held back, so a sequence cut off by the end of the
            // stream is treated as ill-formed.
            const std::size_t keep = last ? 0 : cut_sequence_length(data);
            const std::string_view text(data.data(), data.size() - keep);
            std::size_t pos = 0;
            while (pos < text.size()) {
                const util::Utf8Char ch = util::decode_utf8(text, pos);
                if (ch.valid) {
                    out.append(text.substr(pos, ch.length));
                } else if (errors_ != DecodeErrors::ignore) {
                    util::append_utf8(out, U'\uFFFD');
                }
                pos += ch.length;
            }
            pending_ = data.substr(data.size() - keep);
            break;
        }
        case CsvCodec::iconv: {
            char* in = data.data();
            std::size_t in_left = data.size();
            std::string buffer(data.size() * 4 + 16, '\0');
            while (in_left > 0) {
                char* dest = buffer.data();
                std::size_t dest_left = buffer.size();
                const std::size_t done =
                    iconv(iconv_->handle.get(), &in, &in_left, &dest, &dest_left);
                // Done before the result is checked: iconv also stores the characters it converted
                // ahead of the point where it stopped.
                out.append(buffer.data(), buffer.size() - dest_left);
                if (done != static_cast<std::size_t>(-1)) break;
                // The output buffer is full; its content is already saved, so the next round
                // reuses it from the start.
                if (errno == E2BIG) continue;
                // On failure iconv leaves `in` at the offending byte. With position_ at 100 and
                // `in` three bytes into the block, the error reports 103.
                const std::uint64_t at = position_ + static_cast<std::uint64_t>(in - data.data());
                if (errno == EINVAL && !last) break;  // a sequence the next piece completes
                if (errors_ == DecodeErrors::strict) {
                    throw util::UnicodeDecodeError(decode_error_text(
                        encoding_.iconv_name, static_cast<unsigned char>(*in), at));
                }
                // The byte that does not decode is dropped or replaced; decoding goes on after it.
                if (errors_ == DecodeErrors::replace) util::append_utf8(out, U'\uFFFD');
                ++in;
                --in_left;
            }
            pending_.assign(in, in_left);
            // Keeps position_ at the stream offset of the first pending byte. If 5 bytes of
            // UTF-16LE arrive first, 4 are consumed and 1 is kept, so position_ is 4.
            position_ += data.size() - in_left;
            if (last) {
                char* dest = buffer.data();
                std::size_t dest_left = buffer.size();
                // A call without input writes out anything iconv still holds and returns the
                // descriptor to its initial state, ready for another text.
                iconv(iconv_->handle.get(), nullptr, nullptr, &dest, &dest_left);
                out.append(buffer.data(), buffer.size() - dest_left);
            }
            // The offset is already advanced; falling through to the common update below would
            // count these bytes twice.
            return;
        }
    }
    position_ += data.size() - pending_.size();
}

// Clears what an earlier stream left behind, so one decoder and its open descriptor can serve
// value after value.
void Utf8Decoder::decode_text(std::string_view bytes, std::string& out) {
    pending_.clear();
    position_ = 0;
    decode(bytes, true, out);
}

DecodedPrefix read_decoded_prefix(const std::filesystem::path& path, const CsvEncoding& encoding,
                                  std::size_t min_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) util::throw_os_error(errno, path.string());
    Utf8Decoder decoder(encoding);
    DecodedPrefix prefix;
    // Reads use pieces of 4 KiB to 1 MiB, so a request for 10 bytes still decodes up to 4096 and
    // the text may exceed min_bytes.
    std::string piece(std::clamp<std::size_t>(min_bytes, 4096, std::size_t{1} << 20), '\0');
    while (prefix.text.size() < min_bytes) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // Only a short read proves the end. A 65536-byte ASCII file asked for 65536 bytes fills
        // its single piece and leaves `complete` false, although all of its text is there.
        prefix.complete = got < piece.size();
        decoder.decode(std::string_view(piece.data(), got), prefix.complete, prefix.text);
        if (prefix.complete) break;
    }
    return prefix;
}

std::filesystem::path decoded_copies_folder() {
    std::filesystem::path folder = get_temp_folder_name() / "decoded";
    std::filesystem::create_directories(folder);
    return folder;
}

TempFile::TempFile(std::string_view stem, std::string_view suffix) {
    std::string pattern =
        (decoded_copies_folder() / ("vexa-" + std::string(stem) + "-XXXXXX" + std::string(suffix)))
            .string();
    // mkstemps overwrites the X's in place and needs the suffix length to locate them; afterwards
    // `pattern` is the real name. The descriptor is local to the constructor, so users of the file
    // open it by path.
    const util::FileDescriptor file(mkstemps(pattern.data(), static_cast<int>(suffix.size())));
    if (!file) util::throw_os_error(errno, pattern);
    path_ = pattern;
}

TempFile::~TempFile() {
    // The error_code overload keeps a failed removal, or a file already gone, from throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace vexa::sqlengines
