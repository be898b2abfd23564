#pragma once
// Text encodings of CSV and DBF files: the codec names the encoding options take (Python's names,
// in any letter case, with "-", "_" or " " alike) and decoding their bytes to UTF-8. For CSV files
// UTF-8 and Latin-1 are read by DuckDB itself; every other codec (and "utf8-lossy", which
// replaces bad bytes by U+FFFD) is decoded here, through iconv, into a temporary UTF-8 file that
// DuckDB then reads. The DBF reader decodes each text value here.
// A Utf8Decoder belongs to one reader; the functions are stateless.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vexa::sqlengines {

//! An encoding name that no codec answers to (Python's kind of that name).
class LookupError : public util::Error {
  public:
    using Error::Error;
};

enum class CsvCodec {
    utf8,        //!< strict UTF-8, the file read as it is
    utf8_lossy,  //!< UTF-8, ill-formed bytes replaced by U+FFFD
    latin1,      //!< ISO-8859-1, which DuckDB decodes itself
    iconv,       //!< anything else, decoded through iconv
};

struct CsvEncoding {
    CsvCodec codec = CsvCodec::utf8;
    //! The name iconv knows the codec by ("CP1251"); empty for the codecs decoded without it.
    std::string iconv_name;
    //! Whether DuckDB reads the file in this encoding without a decoded copy.
    [[nodiscard]] bool native() const {
        return codec == CsvCodec::utf8 || codec == CsvCodec::latin1;
    }
};

//! The encoding the option value `name` names. Throws LookupError "unknown encoding: <name>"
//! for a name that is not one of the known codecs.
[[nodiscard]] CsvEncoding csv_encoding(std::string_view name);

//! What a decoder does with bytes its codec does not take, as Python's error handlers do: fail,
//! drop them, or put U+FFFD in their place.
enum class DecodeErrors { strict, ignore, replace };

//! Decodes a byte stream piece by piece to UTF-8; a sequence cut at the end of a piece is kept
//! for the next one.
class Utf8Decoder {
  public:
    //! With DecodeErrors::strict the plain UTF-8 codec passes its bytes through unchecked (a
    //! caller that needs them checked checks them, as DuckDB does); with the other two its
    //! ill-formed bytes are dropped or replaced like those of every other codec.
    explicit Utf8Decoder(const CsvEncoding& encoding, DecodeErrors errors = DecodeErrors::strict);
    ~Utf8Decoder();
    Utf8Decoder(const Utf8Decoder&) = delete;
    Utf8Decoder& operator=(const Utf8Decoder&) = delete;

    //! Appends the UTF-8 text of `bytes` to `out`; `last` marks the end of the stream. Throws
    //! util::UnicodeDecodeError for bytes the codec does not take when decoding strictly.
    void decode(std::string_view bytes, bool last, std::string& out);
    //! Appends the UTF-8 text of `bytes`, one whole text of its own (a field's value): the
    //! positions in an error count from its start. Throws as decode() does.
    void decode_text(std::string_view bytes, std::string& out);

  private:
    struct Iconv;
    CsvEncoding encoding_;
    DecodeErrors errors_;
    std::unique_ptr<Iconv> iconv_;
    std::string pending_;         // the cut sequence of the last piece
    std::uint64_t position_ = 0;  // bytes consumed before pending_, for error texts
};

//! The first bytes of the file at `path` decoded to UTF-8: at least `min_bytes` of text, or all
//! of it (`complete` set then). Throws util::OSError kinds for a file that
//! cannot be read and what the decoder throws.
struct DecodedPrefix {
    std::string text;
    bool complete = false;
};
[[nodiscard]] DecodedPrefix read_decoded_prefix(const std::filesystem::path& path,
                                                const CsvEncoding& encoding, std::size_t min_bytes);

//! The folder of the decoded copies: "decoded" in the temporary folder Views, the one folder
//! besides its files that a file connection's database may read once its files are loaded.
//! Created (with its parents) when missing. Throws std::filesystem::filesystem_error.
[[nodiscard]] std::filesystem::path decoded_copies_folder();

//! A file in decoded_copies_folder(), removed when the object goes.
class TempFile {
  public:
    //! Creates an empty file named vexa-<stem>-XXXXXX<suffix>. Throws util::OSError kinds and
    //! what decoded_copies_folder() throws.
    TempFile(std::string_view stem, std::string_view suffix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace vexa::sqlengines
