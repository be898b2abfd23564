#pragma once
// The DBF engine ("dbf"): each .dbf file of the file set becomes one table, read by our own
// reader of the dBase family (dbf_reader.hpp) with three options: the code page of its texts
// (`encoding`, the file's own when empty), what to do with bytes that do not decode
// (`char_decode_errors`: strict, ignore or replace) and whether a missing memo file leaves the
// memo fields empty (`ignore_missing_memofile`). The records not flagged deleted are read whole,
// the file is closed, and the frame goes into DuckDB through the base's register_df. It has no
// preview: listing its tables loads the files. Everything else is the file engine base's.

#include <memory>
#include <string>
#include <string_view>

#include "core/engine_registry.hpp"
#include "data/batch_stream.hpp"
#include "sqlengines/dbf_reader.hpp"
#include "sqlengines/file_duckdb.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

class EngineConnectionDBF : public EngineConnectionDuckDBFile {
  public:
    using EngineConnectionDuckDBFile::EngineConnectionDuckDBFile;

    //! The reader settings of the working options, in this order: codepage (from encoding),
    //! unicode_errors (from char_decode_errors), ignore_memos (from ignore_missing_memofile),
    //! each only when its option is set (is_option_set), its value unchanged.
    [[nodiscard]] util::JsonObject get_call_params() const;
    //! The reader settings `params` (get_call_params) names. Throws util::KnownError 400 for
    //! a codepage that is no text and an unicode_errors other than strict, ignore or replace.
    [[nodiscard]] static DbfSettings reader_settings(const util::JsonObject& params);
    //! The records of `table` not flagged deleted, in file order, as a stream whose columns are
    //! the table's fields (also when no record is left). Throws what DbfTable::read_records
    //! throws.
    [[nodiscard]] static std::unique_ptr<data::BatchStream> read_dbf(DbfTable& table);
    //! Loads the file with the settings of `view_name` and its file into the table `view_name`.
    //! Throws util::KnownError 400 "Ошибка чтения данных <text>" when the records do not read
    //! (the file closed first), util::HttpError 400 when DuckDB refuses the frame, and the
    //! reader's errors of opening the file unchanged (a missing file or memo file, a file that
    //! is no table, a code page no codec answers to).
    void create_single_view(std::string_view view_name, const std::string& file_path) override;
};

//! The three option records, made once and shared by every form.
[[nodiscard]] const models::UserOption& encoding_option();
[[nodiscard]] const models::UserOption& char_decode_errors_option();
[[nodiscard]] const models::UserOption& ignore_missing_memofile_option();

//! The class: "EngineConnectionDBF", name "dbf", display "DBF Files", icon "dbf.svg", extension
//! dbf, the base's option form followed by the three options above.
[[nodiscard]] core::EngineClass dbf_engine_class();

//! Registers the class in the engine registry (start-up).
void register_dbf();

}  // namespace vexa::sqlengines
