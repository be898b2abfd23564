#include "sqlengines/csv_load.hpp"

#include <optional>

#include "duck/error.hpp"
#include "duck/prepared_statement.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/csv_encoding.hpp"
#include "util/output_file.hpp"
#include "util/text_forms.hpp"

namespace vexa::sqlengines {

namespace {

constexpr std::size_t k_piece_bytes = 1 << 20;

std::string literal(std::string_view text) {
    return sql::string_literal(sql::Dialect::duckdb, text);
}

std::string file_column(std::int64_t index) {
    std::string name(1, 'c');
    name += std::to_string(index);
    return name;
}

// The type DuckDB's reader converts a file column to itself; VARCHAR where our rules differ
// from its own (integers are digits only, booleans only true/false, durations come from text).
std::string_view reader_type(CsvType type) {
    switch (type) {
        case CsvType::int64:
            return "VARCHAR";
        case CsvType::float64:
            return "DOUBLE";
        case CsvType::date:
            return "DATE";
        case CsvType::datetime:
            return "TIMESTAMP";
        default:
            return "VARCHAR";
    }
}

// A VARCHAR column `c` converted to `type`: a field that does not read is null when `lenient`,
// otherwise an error of the statement.
std::string converted(const std::string& c, CsvType type, bool lenient, bool decimal_comma) {
    const std::string failure = lenient ? "NULL" : "error('could not parse ' || " + c + ")";
    switch (type) {
        case CsvType::string:
            return c;
        case CsvType::int64:
            // DuckDB's own integers also take "1.5" (rounded), "0x10" or "1_000"; ours do not.
            // A number that reads back as its own text is one (the cheap test, which almost
            // every field passes); others ("007") are matched. A strict read fails on a number
            // beyond 64 bits, a lenient one nulls it.
            return "CASE WHEN " + c + " IS NULL THEN NULL WHEN TRY_CAST(" + c +
                   " AS BIGINT)::VARCHAR = " + c + " THEN TRY_CAST(" + c +
                   " AS BIGINT) WHEN regexp_full_match(" + c + ", '-?[0-9]+') THEN " +
                   (lenient ? "TRY_CAST(" : "CAST(") + c + " AS BIGINT) ELSE " + failure + " END";
        case CsvType::float64: {
            const std::string text = decimal_comma ? "replace(" + c + ", ',', '.')" : c;
            return "CASE WHEN " + c + " IS NULL THEN NULL ELSE coalesce(TRY_CAST(" + text +
                   " AS DOUBLE), " + failure + ") END";
        }
        case CsvType::boolean:
            // The usual spellings first: lower() only for the rest.
            return "CASE WHEN " + c + " = 'true' THEN true WHEN " + c +
                   " = 'false' THEN false WHEN " + c + " IS NULL THEN NULL WHEN lower(" + c +
                   ") = 'true' THEN true WHEN lower(" + c + ") = 'false' THEN false ELSE " +
                   failure + " END";
        case CsvType::date:
        case CsvType::datetime:
        case CsvType::duration: {
            const std::string target = type == CsvType::date       ? "DATE"
                                       : type == CsvType::datetime ? "TIMESTAMP"
                                                                   : "INTERVAL";
            return "CASE WHEN " + c + " IS NULL THEN NULL ELSE coalesce(TRY_CAST(" + c + " AS " +
                   target + "), " + failure + ") END";
        }
    }
    return c;
}

// Copies the records of the file, decoded to UTF-8, into `target`: comment lines and a
// byte-order mark are left out, so that DuckDB reads rows only.
void write_decoded(const std::filesystem::path& path, const CsvEncoding& encoding,
                   const CsvReadOptions& options, const std::filesystem::path& target) {
    util::OutputFile out(target);
    std::string buffer;
    for_each_csv_record(path, encoding, options, [&](const CsvRecord&, std::string_view raw) {
        buffer.append(raw);
        if (buffer.size() >= k_piece_bytes) {
            out.write(buffer);
            buffer.clear();
        }
    });
    out.write(buffer);
    out.close();
}

// `path` is read; `file` is the user's file it was made from, which a failure names.
CsvLayout read_layout(const std::filesystem::path& path, const CsvEncoding& encoding,
                      const CsvReadOptions& options, const std::filesystem::path& file) {
    for (std::size_t bytes = 1 << 16;; bytes *= 4) {
        const DecodedPrefix prefix = read_decoded_prefix(path, encoding, bytes);
        bool enough = true;
        CsvLayout layout = scan_csv_layout(prefix.text, prefix.complete, options, k_csv_infer_rows,
                                           nullptr, &enough);
        if (enough || prefix.complete) {
            if (!layout.names.empty()) return layout;
            // A folder whose name the file pattern matched reads as nothing at all.
            std::error_code ignored;
            if (std::filesystem::is_directory(file, ignored)) {
                throw ComputeError("not a CSV file but a folder: " + util::py_repr(file.string()));
            }
            throw ComputeError("empty CSV: " + util::py_repr(file.string()));
        }
    }
}

}  // namespace

std::string csv_load_statement(std::string_view table, const std::string& source, bool latin1,
                               bool parallel, const CsvReadOptions& options,
                               const CsvLayout& layout) {
    const std::vector<CsvColumnChoice> selected = csv_selected_columns(layout, options);
    const bool lenient = options.ignore_errors;
    // The type each file column is read as: DuckDB's own conversion where every selection of
    // the column wants the same type and reading is strict; text otherwise, converted below.
    std::vector<std::optional<CsvType>> read_as(layout.names.size());
    std::vector<bool> mixed(layout.names.size(), false);
    for (const CsvColumnChoice& column : selected) {
        auto& type = read_as[static_cast<std::size_t>(column.index)];
        if (type && *type != column.type) mixed[static_cast<std::size_t>(column.index)] = true;
        type = column.type;
    }
    std::string columns;
    for (std::size_t i = 0; i < layout.names.size(); ++i) {
        const bool own = !lenient && read_as[i] && !mixed[i];
        const std::string_view type = own ? reader_type(*read_as[i]) : "VARCHAR";
        if (i > 0) columns += ", ";
        columns += literal(file_column(static_cast<std::int64_t>(i))) + ": " + literal(type);
    }
    std::string select;
    for (const CsvColumnChoice& column : selected) {
        const auto index = static_cast<std::size_t>(column.index);
        const bool own = !lenient && !mixed[index];
        const std::string c =
            sql::quote_identifier(sql::Dialect::duckdb, file_column(column.index));
        const bool native = own && reader_type(column.type) != "VARCHAR";
        if (!select.empty()) select += ", ";
        select += (native ? c : converted(c, column.type, lenient, options.decimal_comma)) +
                  " AS " + sql::quote_identifier(sql::Dialect::duckdb, column.name);
    }
    const std::string quote = options.quote_char ? std::string(1, *options.quote_char) : "";
    std::string statement =
        "CREATE OR REPLACE TABLE " + sql::quote_identifier(sql::Dialect::duckdb, table) +
        " AS SELECT " + select + " FROM read_csv(" + literal(source) +
        ", auto_detect = false, header = false, skip = " + std::to_string(options.skip_rows + 1) +
        ", delim = " + literal(std::string(1, options.separator)) + ", quote = " + literal(quote) +
        ", escape = " + literal(quote) + ", null_padding = true, columns = {" + columns + "}";
    if (latin1) statement += ", encoding = 'latin-1'";
    if (!parallel) statement += ", parallel = false";
    if (options.decimal_comma) statement += ", decimal_separator = ','";
    return statement + ")";
}

void load_csv_table(duck::Connection& connection, std::string_view table,
                    const std::filesystem::path& path, const CsvReadOptions& options) {
    const CsvEncoding encoding = csv_encoding(options.encoding);
    std::optional<TempFile> decoded;
    CsvReadOptions source_options = options;
    CsvEncoding source_encoding = encoding;
    if (!encoding.native() || !options.comment_prefix.empty()) {
        decoded.emplace("csv", ".csv");
        write_decoded(path, encoding, options, decoded->path());
        source_options.comment_prefix.clear();
        source_encoding = CsvEncoding{};
    }
    const std::filesystem::path& source = decoded ? decoded->path() : path;
    const CsvLayout layout = read_layout(source, source_encoding, source_options, path);
    auto load = [&](bool parallel) {
        const std::string statement =
            csv_load_statement(table, source.string(), source_encoding.codec == CsvCodec::latin1,
                               parallel, source_options, layout);
        connection.prepare(statement).execute();
    };
    try {
        try {
            load(true);
        } catch (const duck::Error& error) {
            // DuckDB's parallel reader cannot pad short rows once a quoted field holds a line
            // break; its single-threaded one can.
            if (std::string_view(error.what()).find("null_padding") == std::string_view::npos)
                throw;
            load(false);
        }
    } catch (const duck::Error& error) {
        const std::string_view message = error.what();
        const bool content = message.starts_with("Invalid Input Error") ||
                             message.starts_with("Conversion Error") ||
                             message.find("could not parse") != std::string_view::npos;
        if (!content) throw;
        check_csv_content(source, source_encoding, source_options, layout);
        throw ComputeError(std::string(message));
    }
}

}  // namespace vexa::sqlengines
