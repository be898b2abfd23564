#pragma once
// Helpers shared by the tests of result files: results from real DuckDB queries and from built
// frames, the bytes of a written file, and the cells of a written workbook read back from its
// zip container.

#include <zip.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/batch_builder.hpp"
#include "data/batch_stream.hpp"
#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sql/quoting.hpp"

namespace vexa::test {

//! A private in-memory DuckDB database with its time zone at UTC.
inline duck::Connection utc_connection() {
    duck::Connection connection(duck::open_database(":memory:"));
    connection.execute("SET TimeZone = 'UTC'");
    return connection;
}

//! One text that `sql` answers on a private DuckDB database, where `$file` stands for the
//! quoted path of `file` (a file written by a test, read back).
inline std::string duck_text(const std::string& sql, const std::filesystem::path& file) {
    std::string text = sql;
    const std::string quoted = sql::string_literal(sql::Dialect::duckdb, file.string());
    for (std::size_t at = text.find("$file"); at != std::string::npos; at = text.find("$file")) {
        text.replace(at, 5, quoted);
    }
    duck::Connection duck(duck::open_database(":memory:"));
    duck::DataChunk chunk = duck.query(text).next_chunk();
    return std::string(chunk.vector(0).string(0));
}

//! The record-batch stream of `sql` on `connection`, in batches of `batch_rows` rows.
inline std::unique_ptr<data::BatchStream> sql_stream(duck::Connection& connection,
                                                     std::string_view sql,
                                                     std::size_t batch_rows = data::k_batch_rows) {
    return std::make_unique<data::DuckStream>(connection.stream(sql), batch_rows);
}

//! A stream of `flavour` over `batches`, in order, with the schema of the first.
template <class... B>
std::unique_ptr<data::BatchStream> stream_of_batches(data::Flavour flavour, B&&... batches) {
    std::vector<data::Batch> all;
    (all.push_back(std::forward<B>(batches)), ...);
    const data::SchemaPtr schema = all.front().schema_ptr();
    return data::stream_of(flavour, schema, std::move(all));
}

//! A frame producer that hands out one frame of the integers 1 and 2 in the column "n", then
//! fails with std::out_of_range, as an engine whose connection breaks.
inline data::BatchProducer failing_after_one_frame() {
    return [calls = 0]() mutable -> std::optional<data::Batch> {
        if (calls++ > 0) throw std::out_of_range("the connection broke");
        data::BatchBuilder builder({"n"});
        builder.int64(1).end_row();
        builder.int64(2).end_row();
        return builder.finish();
    };
}

//! The whole content of a file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

//! The entries of a zip file, and the content of one of them.
class ZipFile {
  public:
    explicit ZipFile(const std::filesystem::path& path) {
        int error = 0;
        zip_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
        if (zip_ == nullptr) throw std::runtime_error("not a zip file: " + path.string());
    }
    ~ZipFile() { zip_discard(zip_); }
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        const zip_int64_t count = zip_get_num_entries(zip_, 0);
        for (zip_int64_t i = 0; i < count; ++i) out.emplace_back(zip_get_name(zip_, i, 0));
        return out;
    }

    std::string entry(const std::string& name) const {
        zip_stat_t stat;
        if (zip_stat(zip_, name.c_str(), 0, &stat) != 0) {
            throw std::runtime_error("no entry " + name);
        }
        zip_file_t* file = zip_fopen(zip_, name.c_str(), 0);
        std::string out(stat.size, '\0');
        const zip_int64_t read = zip_fread(file, out.data(), stat.size);
        zip_fclose(file);
        if (read != static_cast<zip_int64_t>(stat.size)) throw std::runtime_error("short read");
        return out;
    }

  private:
    zip_t* zip_ = nullptr;
};

//! One cell of a worksheet as its XML holds it: the type attribute ("" for a number,
//! "inlineStr", "b", "str" for a formula's cached text...), the value or text, and whether it
//! holds a formula.
struct SheetCell {
    std::string type;
    std::string value;
    bool formula = false;
    friend bool operator==(const SheetCell&, const SheetCell&) = default;
};

inline std::string xml_unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t end = text.find(';', i);
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        out += entity == "amp" ? "&" : entity == "lt" ? "<" : entity == "gt" ? ">" : "\"";
        i = end;
    }
    return out;
}

inline std::string between(std::string_view text, std::string_view open, std::string_view close) {
    const std::size_t begin = text.find(open);
    if (begin == std::string_view::npos) return {};
    const std::size_t start = begin + open.size();
    return std::string(text.substr(start, text.find(close, start) - start));
}

//! The cells of a worksheet's XML, by reference ("A1").
inline std::map<std::string, SheetCell> sheet_cells(const std::string& xml) {
    std::map<std::string, SheetCell> cells;
    std::size_t at = 0;
    while ((at = xml.find("<c ", at)) != std::string::npos) {
        const std::size_t head_end = xml.find('>', at);
        const std::string_view head(xml.data() + at, head_end - at);
        const bool empty = xml[head_end - 1] == '/';
        const std::size_t end = empty ? head_end : xml.find("</c>", head_end);
        const std::string_view body(xml.data() + head_end + 1, empty ? 0 : end - head_end - 1);
        SheetCell cell;
        cell.type = between(head, "t=\"", "\"");
        cell.formula = body.find("<f") != std::string_view::npos;
        cell.value = xml_unescape(cell.type == "inlineStr" ? between(body, "<t", "</t>")
                                                           : between(body, "<v>", "</v>"));
        if (cell.type == "inlineStr") cell.value = cell.value.substr(cell.value.find('>') + 1);
        cells[between(head, "r=\"", "\"")] = cell;
        at = end;
    }
    return cells;
}

}  // namespace vexa::test
