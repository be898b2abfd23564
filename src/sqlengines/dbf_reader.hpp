#pragma once
// A reader of dBase-family table files: dBase III and IV, FoxBase, FoxPro, Visual FoxPro and
// Clipper tables, with their memo files (.dbt, .fpt). A table is opened read-only on its file;
// its records are then read whole into columnar batches, one column per field (named by the
// field's name with its ASCII letters lower-cased, as python's dbf names it) with a type fixed
// by the field's type:
//     C, V (text), M (memo text)         string, as the file holds it (blanks kept)
//     N without decimals                 int64 (int128 for more than 18 digits)
//     N with decimals, F, B (FoxPro), O  float64
//     I, +                               int32
//     Y (currency)                       decimal(19, 4)
//     D                                  date
//     T (date and time)                  datetime, to the millisecond
//     L                                  boolean
//     G, P, W, B (dBase), Q              bytes (binary memos and fields)
// Empty numbers, dates, times and logicals ('?', blanks) are null, as are the values that Visual
// FoxPro flags as null; empty texts are empty. Texts are decoded from the table's code page (the
// one its header records, or the one given) through csv_encoding's codecs.
//
// Every length and position read from a file is checked against the file's size, so a damaged
// file ends the read with DbfError instead of reading past its end or filling the memory.
// A DbfTable is used by one thread.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/batch.hpp"
#include "sqlengines/csv_encoding.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {

//! A file that is no table of this family or whose structure or content is damaged, and a value
//! that does not read as its field's type.
class DbfError : public util::Error {
  public:
    using Error::Error;
};

struct DbfSettings {
    //! The code page the texts are decoded from (a codec name of csv_encoding); empty: the one
    //! the table's header records (ASCII when it records none).
    std::string codepage;
    DecodeErrors errors = DecodeErrors::strict;
    //! A memo file that is missing leaves the memo fields null instead of failing the open.
    bool ignore_memos = false;
};

struct DbfField {
    std::string name;
    char type = 'C';
    std::size_t offset = 0;  //!< of its bytes in a record (the deletion flag is byte 0)
    std::size_t length = 0;
    unsigned decimals = 0;
    int null_bit = -1;       //!< its bit in the null flags, -1 when it has none
    int varlength_bit = -1;  //!< V and Q: the bit that says its length is in its last byte
};

class DbfTable {
  public:
    //! Opens the table at `path` and reads its header and field list, and the header of its
    //! memo file when it has memo fields. Throws util::OSError kinds for a file that cannot be
    //! opened (a memo file that is missing too, unless settings.ignore_memos), LookupError for a
    //! code page no codec answers to, and DbfError for a file that is no such table.
    DbfTable(const std::filesystem::path& path, DbfSettings settings);
    ~DbfTable();
    DbfTable(const DbfTable&) = delete;
    DbfTable& operator=(const DbfTable&) = delete;

    //! The fields that hold data, in the table's order (the null flags field left out).
    [[nodiscard]] const std::vector<DbfField>& fields() const { return fields_; }
    [[nodiscard]] std::vector<std::string> field_names() const;
    //! The columns the records are read into: one per field, named and typed as above.
    [[nodiscard]] data::SchemaPtr schema() const { return schema_; }
    //! The number of records the header announces, deleted ones included.
    [[nodiscard]] std::uint32_t record_count() const { return record_count_; }

    //! Reads every record not flagged deleted, in file order, into batches of at most
    //! data::k_batch_rows rows (none for a table without such records). Throws DbfError for a
    //! file or memo cut short, a value that does not read and a text that does not decode when
    //! decoding strictly, its text naming the record and the field. Requires an open table.
    [[nodiscard]] std::vector<data::Batch> read_records();

    //! Closes the files; reading is over then. Closing twice is harmless.
    void close();

  private:
    class Memo;
    class Decoder;

    void read_header(const std::filesystem::path& path);
    void open_memo(const std::filesystem::path& path);
    //! Appends the value of `field` whose bytes are `raw` to `column`; `text` is scratch room.
    void read_value(const DbfField& field, std::string_view raw, std::string& text,
                    data::Column& column);

    std::ifstream file_;
    std::uint64_t file_size_ = 0;
    std::uint8_t version_ = 0;
    std::uint32_t record_count_ = 0;
    std::size_t header_length_ = 0;
    std::size_t record_length_ = 0;
    std::vector<DbfField> fields_;
    const DbfField* null_flags_ = nullptr;  // the null flags field, when the table has one
    DbfField null_flags_field_;
    data::SchemaPtr schema_;
    DbfSettings settings_;
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<Memo> memo_;  // null: no memo fields, or none read
};

}  // namespace vexa::sqlengines
