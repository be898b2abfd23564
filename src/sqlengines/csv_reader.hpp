#pragma once
// The reading rules of the CSV engine, independent of where the rows go: the reader arguments
// (CsvReadOptions, checked from the engine's argument mapping), the record tokenizer, the names
// of the header row, the type inference over the first rows and the typed values of a raw
// preview. The loader (csv_load.hpp) applies the same rules to whole files through DuckDB.
// Everything here is stateless or owned by one reader.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/value.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::sqlengines {

struct CsvEncoding;

//! The reader's failure on the file's content (Python's polars kind of that name): the engine
//! answers it with status 400 and its text, rewritten when it is a malformed-file text.
class ComputeError : public util::Error {
  public:
    using Error::Error;
};

//! The malformed-file error, made from the line (1-based) and character position (1-based, in
//! characters) at which the file stops being CSV. Its text carries the line where the engine's
//! message reads the row and the position where it reads the character:
//! "CSV malformed: expected <line> rows, actual <line> rows, in chunk starting at byte offset
//! <offset of that line>, length <position>".
[[nodiscard]] ComputeError csv_malformed(std::int64_t line, std::int64_t position,
                                         std::uint64_t line_offset);

//! Column types of the reader, and the load schema's names for them.
enum class CsvType { int64, float64, string, boolean, datetime, date, duration };
//! The reader's column type of a load schema's dtype name: int Int64, float Float64, string
//! String, boolean Boolean, datetime Datetime, date Date, duration Duration; any other name
//! String.
[[nodiscard]] std::string_view csv_reader_type_of_dtype(std::string_view dtype);
//! The reader's name of a type in messages: i64, f64, str, bool, datetime[μs], date,
//! duration[μs].
[[nodiscard]] std::string_view csv_type_name(CsvType type);

//! One column that the load schema takes: the file column `index` (from 0) as `name` of `type`.
struct CsvColumnChoice {
    std::int64_t index = 0;
    std::string name;
    CsvType type = CsvType::string;
};

struct CsvReadOptions {
    char separator = ',';
    //! none: no quoting at all.
    std::optional<char> quote_char = '"';
    //! Lines that start with it are skipped; empty: none.
    std::string comment_prefix;
    std::string encoding = "utf8";
    bool ignore_errors = false;
    bool decimal_comma = false;
    //! Rows skipped before the header row (comment lines not counted).
    std::int64_t skip_rows = 0;
    //! The load schema; empty: every column, named by the header, typed by inference.
    std::vector<CsvColumnChoice> columns;

    //! The options of the engine's argument mapping (separator, quote_char, comment_prefix,
    //! encoding, ignore_errors, decimal_comma, skip_rows, and columns / new_columns /
    //! schema_overrides of a load schema). Throws util::KnownError 400 for a value of the wrong
    //! type or one the reader does not take: a separator or quote that is not one byte, a
    //! comment prefix longer than 5 bytes, a negative skip, decimal_comma with the separator
    //! ",", a schema whose lists do not match.
    [[nodiscard]] static CsvReadOptions from_arguments(const util::JsonObject& arguments);
};

//! One record of the file: its fields as text (quotes removed, doubled quotes made single) and
//! whether each was quoted.
struct CsvRecord {
    std::vector<std::string> fields;
    std::vector<bool> quoted;
    std::int64_t line = 0;             //!< the 1-based line it starts on
    std::uint64_t offset = 0;          //!< the byte offset it starts at
    bool empty_line = false;           //!< the record is a line without any character
    std::vector<std::int64_t> starts;  //!< 1-based character position of each field in its line
};

//! Splits UTF-8 text into records. A field that starts with the quote character runs to the
//! matching quote (a doubled quote is one quote character, line breaks inside are kept), which
//! must end the field. An unquoted field runs to the
//! separator or the line end; a CR before the LF is not part of it. Lines that start with the
//! comment prefix are skipped, also among the skipped rows. A byte-order mark at the start of
//! the text is skipped.
class CsvTokenizer {
  public:
    //! `complete`: `text` is the whole file; otherwise a record not ended by a line break at
    //! the end of `text` is not handed out.
    CsvTokenizer(std::string_view text, bool complete, const CsvReadOptions& options);

    enum class Next { record, incomplete, end };
    //! The next record into `out`. Throws ComputeError (csv_malformed) for a quote that is never
    //! closed in a complete text.
    [[nodiscard]] Next next(CsvRecord& out);
    //! The byte offset in the current text of the record next() hands out next.
    [[nodiscard]] std::size_t offset() const { return pos_; }
    //! Goes on in `text`, which starts with what the current text holds from offset() on and
    //! continues the file; line numbers and record offsets go on counting.
    void continue_with(std::string_view text, bool complete);

  private:
    void skip_comment_lines();
    std::string_view text_;
    bool complete_;
    char separator_;
    std::optional<char> quote_;
    std::string comment_;
    std::size_t pos_ = 0;
    std::uint64_t base_ = 0;  // the file offset of text_
    std::size_t line_start_ = 0;
    std::int64_t line_ = 1;
};

//! The header row's fields as column names: an empty name becomes "column_<n>" (n from 1), a
//! repeated name gets "_duplicated_<k>" appended (k from 0 for its first repeat).
[[nodiscard]] std::vector<std::string> csv_header_names(const std::vector<std::string>& fields);

//! The type of one column from the fields of the first rows, by these rules:
//!  - an empty unquoted field is null and does not count;
//!  - a quoted field is a text, whatever it holds;
//!  - "true" / "false" in any letter case is a boolean;
//!  - [-+]?(digits?.digits([eE][-+]?digits)?|inf|NaN|digits[eE][-+]?digits|digits.) is a float
//!    (with "," for "." under decimal_comma);
//!  - -?digits is an integer, or a text when it does not fit 64 bits;
//!  - anything else is a text.
//! The column's type: a text when any field is one, or when booleans meet numbers; a float when
//! integers meet floats; the one type otherwise; a text when every field is null.
class CsvTypeInference {
  public:
    explicit CsvTypeInference(bool decimal_comma) : decimal_comma_(decimal_comma) {}
    void add(std::string_view field, bool quoted);
    [[nodiscard]] CsvType type() const;

  private:
    bool decimal_comma_;
    bool seen_int_ = false, seen_float_ = false, seen_bool_ = false, seen_text_ = false;
};
//! The kind of one field by the rules above; none for a null.
[[nodiscard]] std::optional<CsvType> infer_csv_field(std::string_view field, bool quoted,
                                                     bool decimal_comma);

//! A field read as `type`: none for an empty field, quoted or not; the value otherwise. A field
//! that does not read as the type gives none with `ignore_errors`, else throws ComputeError "could
//! not parse `<field>` as dtype <type> at column '<name>' (column number <n>)".
[[nodiscard]] data::Value csv_value(std::string_view field, CsvType type, bool decimal_comma,
                                    bool ignore_errors, std::string_view column_name,
                                    std::int64_t column_number);

//! The columns of a file as the reader gives them, and its first rows.
struct CsvPreview {
    std::vector<std::string> names;
    std::vector<CsvType> types;
    std::vector<std::vector<data::Value>> rows;
};

//! Reads the header and at most `size` data rows of the file at `path` (decoded by the
//! options' encoding), their types inferred over those rows, the load schema applied (its
//! columns in its order, named and typed by it). Throws ComputeError for malformed content or a
//! value that does not read, LookupError for an unknown encoding, util::UnicodeDecodeError,
//! util::OSError kinds for a file that cannot be read.
[[nodiscard]] CsvPreview read_csv_preview(const std::filesystem::path& path,
                                          const CsvReadOptions& options, std::int64_t size);

//! What the loader needs to know of a file's start: the header's names (one per column) and
//! the types inferred over the first data rows. Empty names: the file has no header row.
struct CsvLayout {
    std::vector<std::string> names;
    std::vector<CsvType> types;
};
//! Reads the layout from the start of decoded text, inferring over at most `infer_rows` data
//! rows (empty lines of a table of several columns are none); `complete` as for CsvTokenizer.
//! The rows read go to `rows_out` when given; `enough` (when given) is set false when the text
//! ended in an incomplete record before those rows were read, so that a caller holding only a
//! prefix reads more. Throws ComputeError for malformed content in the rows read.
[[nodiscard]] CsvLayout scan_csv_layout(std::string_view text, bool complete,
                                        const CsvReadOptions& options, std::int64_t infer_rows,
                                        std::vector<CsvRecord>* rows_out = nullptr,
                                        bool* enough = nullptr);

//! The columns a read gives: the load schema's, or every column of the layout by its name and
//! type. Throws ComputeError for a schema index outside the file's columns.
[[nodiscard]] std::vector<CsvColumnChoice> csv_selected_columns(const CsvLayout& layout,
                                                                const CsvReadOptions& options);

//! Hands every record of the file at `path`, decoded by `encoding`, to `visit` with its text as
//! it stands in the decoded file (line break included), reading the file piece by piece.
//! Comment lines and a byte-order mark are in no record. Throws ComputeError for a malformed
//! record, and what the decoder, the file system and `visit` throw.
void for_each_csv_record(const std::filesystem::path& path, const CsvEncoding& encoding,
                         const CsvReadOptions& options,
                         const std::function<void(const CsvRecord&, std::string_view)>& visit);

//! Walks every record of the file at `path` after the header as the loader reads it, piece by
//! piece, and throws the first error a read would meet: a malformed record (a quote never
//! closed, more fields than the header), a field that is not UTF-8, or a value of a selected
//! column that does not read as its type (unless ignore_errors). Returns normally when the
//! file reads. Throws what the decoder and the file system throw as well.
void check_csv_content(const std::filesystem::path& path, const CsvEncoding& encoding,
                       const CsvReadOptions& options, const CsvLayout& layout);

}  // namespace vexa::sqlengines
