#pragma once
// The CSV engine ("csv"): each .csv and .tsv file of the file set becomes one table, read with
// the engine's parse options (separator, quote, comment prefix, encoding, ignore_errors, decimal
// comma, header row) and an optional load schema per table (csv_reader.hpp, csv_load.hpp). It
// previews its files before loading, and answers the reader's failures on a file's content with
// status 400 and a readable message. Everything else is the file engine base's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_registry.hpp"
#include "sqlengines/csv_reader.hpp"
#include "sqlengines/file_duckdb.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

class EngineConnectionCSV : public EngineConnectionDuckDBFile {
  public:
    using EngineConnectionDuckDBFile::EngineConnectionDuckDBFile;

    //! "read_csv" (the loader builds its own statement on it, see csv_load.hpp).
    [[nodiscard]] std::string_view load_function() const override;

    //! The malformed-file text of the reader ("CSV malformed: expected N rows, actual R rows, in
    //! chunk starting at byte offset O, length L", anything after it dropped) becomes
    //! "Ошибка в содержимом файла, возможно на строке R, символ L\nПопробуйте включить
    //! ignore_errors или поменять quote_char"; any other text comes back unchanged.
    [[nodiscard]] static std::string format_exception_message(std::string_view message);
    //! Logs the error (error level) and its message (info level) and throws util::HttpError 400
    //! with the formatted message as its detail.
    [[noreturn]] static void call_exception(const ComputeError& error);

    //! One item {table, file} per file of the set, in its order.
    [[nodiscard]] std::vector<core::NavItem> get_preview_nav() override;
    //! The header (after the load schema's renaming) and at most `size` rows of the item's file,
    //! read with the settings of its table and file, typed by inference over those rows.
    //! Throws util::HttpError 400 for content the reader refuses, and what the reader and
    //! load_settings throw otherwise.
    [[nodiscard]] core::Rows get_raw_preview(
        const core::NavItem& nav_item, std::int64_t size = core::default_preview_size()) override;
    //! True: the reader skips the rows above header_row and applies the load schema itself.
    [[nodiscard]] bool raw_preview_applies_options() const override { return true; }
    //! The reader arguments of the working options, in this order: new_columns, columns and
    //! schema_overrides (a non-empty load schema), skip_rows (header_row - 1 for a non-zero
    //! header_row), quote_char (blanks removed), comment_prefix (unless empty or one blank),
    //! separator, encoding, ignore_errors, decimal_comma. Throws util::KnownError 400 for a
    //! load schema or header_row of the wrong shape.
    [[nodiscard]] util::JsonObject get_polars_params() const;
    //! Loads the file with the settings of `view_name` and its file into the table `view_name`.
    //! Throws util::HttpError 400 for content the reader refuses.
    void create_single_view(std::string_view view_name, const std::string& file_path) override;
};

//! The class: "EngineConnectionCSV", name "csv", display "CSV Files", icon "csv.svg",
//! extensions csv and tsv, previews, the base's option form followed by header_row, separator,
//! comment_prefix, quote_char, encoding, ignore_errors, decimal_comma and the hidden schema.
[[nodiscard]] core::EngineClass csv_engine_class();

//! Registers the class in the engine registry (start-up).
void register_csv();

}  // namespace vexa::sqlengines
