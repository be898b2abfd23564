// The writers' registry and the writer interface: the formats by name with their content types,
// the columns of a result without rows, the caller's hooks around a text format's bytes, whole-
// file formats refusing what they cannot do, and a format of another module joining the registry.

#include "data/result_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/batch_builder.hpp"
#include "support/temp_dir.hpp"

namespace vexa::data {
namespace {

// Runs result writers over small streams in memory and compares the bytes, content types and
// errors they give. A stream and optional hooks go to make_writer, which picks the format by name;
// the output is then pulled with next until it returns false, or written at once with write_file.
// The registry is shared by the whole process, so a format registered in one test is still there
// for those that run later. Each test keeps its stream alive as long as the writer that reads it.
SchemaPtr id_name_schema() {
    return std::make_shared<Schema>(
        Schema{{"id", make_type(TypeId::int64)}, {"name", make_type(TypeId::string)}});
}

// Each id becomes a batch of its own, so {1, 2, 3} gives three batches of one row, the first
// holding 1 and "n1". Without ids there is no batch, and the columns are known only from the
// schema.
std::unique_ptr<BatchStream> id_name_rows(std::vector<int> ids) {
    std::vector<Batch> batches;
    for (int id : ids) {
        BatchBuilder builder({"id", "name"});
        builder.int64(id).string("n" + std::to_string(id)).end_row();
        batches.push_back(builder.finish());
    }
    return stream_of(Flavour::arrow, id_name_schema(), std::move(batches));
}

// Every byte of `writer`, pulled a few bytes at a time.
std::string pull(ResultWriter& writer) {
    std::string all;
    // The call that returns false may still have appended text, as CountWriter's does, so the
    // result counts only after the loop.
    for (bool more = true; more;) more = writer.next(all, 3);
    return all;
}

TEST(WriterRegistry, TheBuiltInFormatsByNameWithTheirContentTypes) {
    struct Case {
        const char* name;
        const char* content_type;
        bool streams;
    };
    const Case cases[] = {
        {"json_rows", "application/json", true},
        {"csv", "text/csv; charset=utf-8", true},
        {"json", "application/json", true},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false},
        {"parquet", "application/vnd.apache.parquet", false},
    };
    const std::vector<std::string> names = writer_names();
    // At least five, not exactly five: other formats may have joined the registry, but the
    // built-in ones must come first and in this order.
    ASSERT_GE(names.size(), 5U);
    for (std::size_t i = 0; i < 5; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names[i], c.name);
        auto stream = id_name_rows({1});
        const auto writer = make_writer(c.name, *stream);
        EXPECT_EQ(writer->content_type(), c.content_type);
        EXPECT_EQ(writer->streams(), c.streams);
    }
    // Looking up an unknown name gives null, while making a writer for it throws.
    EXPECT_EQ(find_writer("tsv"), nullptr);
    auto stream = id_name_rows({});
    EXPECT_THROW((void)make_writer("tsv", *stream), std::invalid_argument);
}

TEST(WriterRegistry, TextFormatsWriteTheColumnsOfAResultWithoutRows) {
    struct Case {
        const char* name;
        const char* bytes;
    };
    for (const Case& c :
         {Case{"json_rows", "[]"}, Case{"csv", "id,name\r\n"}, Case{"json", "[]"}}) {
        SCOPED_TRACE(c.name);
        auto stream = id_name_rows({});
        std::vector<std::string> heads;
        WriterHooks hooks;
        // Records each call, so the comparison below fails if the hook is skipped for want of
        // batches or runs twice. The empty string it returns leaves the format's own bytes
        // unchanged.
        hooks.head = [&](const Schema& schema) {
            heads.push_back(schema.at(0).name + "," + schema.at(1).name);
            return std::string();
        };
        const auto writer = make_writer(c.name, *stream, std::move(hooks));
        EXPECT_EQ(pull(*writer), c.bytes);
        EXPECT_EQ(heads, std::vector<std::string>{"id,name"});
    }
}

TEST(WriterRegistry, HooksFrameATextFormatAndSeeItsBatches) {
    // The bytes must be the same without helpers and with two.
    for (unsigned helpers : {0U, 2U}) {
        SCOPED_TRACE(helpers);
        auto stream = id_name_rows({1, 2, 3});
        int rows = 0;
        WriterHooks hooks;
        hooks.helpers = helpers;
        hooks.head = [](const Schema&) { return std::string("{\"data\":"); };
        // Reads the count when called, so the expected 3 (1 + 1 + 1) also shows that the footer is
        // asked for after on_batch has seen the last batch.
        hooks.footer = [&rows] { return ",\"rows\":" + std::to_string(rows) + "}"; };
        hooks.on_batch = [&rows](const Batch& batch) {
            rows += static_cast<int>(batch.num_rows());
        };
        const auto writer = make_writer("json_rows", *stream, std::move(hooks));
        EXPECT_EQ(pull(*writer), R"({"data":[[1,"n1"],[2,"n2"],[3,"n3"]],"rows":3})");
        std::string after;
        // Asking again after the end adds nothing; the footer is not repeated.
        EXPECT_FALSE(writer->next(after));
        EXPECT_EQ(after, "");
    }
}

TEST(WriterRegistry, WholeFileFormatsRefuseHooksAndPieces) {
    for (const char* name : {"xlsx", "parquet"}) {
        SCOPED_TRACE(name);
        auto stream = id_name_rows({1});
        // One hook is set at a time, so that each is shown to be refused by itself, already when
        // the writer is made.
        WriterHooks framed;
        framed.head = [](const Schema&) { return std::string("x"); };
        EXPECT_THROW((void)make_writer(name, *stream, framed), std::invalid_argument);
        WriterHooks counting;
        counting.on_batch = [](const Batch&) {};
        EXPECT_THROW((void)make_writer(name, *stream, counting), std::invalid_argument);
        // Without hooks the writer can be made; only pulling pieces from it fails.
        const auto writer = make_writer(name, *stream);
        std::string out;
        EXPECT_THROW(writer->next(out), std::logic_error);
    }
}

TEST(WriterRegistry, AFrameStreamWithoutFramesOrColumnsGivesNoParquetFile) {
    vexa::test::TempDir folder;
    // With a null schema and no frames, nothing tells the columns a Parquet file would need.
    auto frames = stream_of(Flavour::frames, nullptr, {});
    EXPECT_THROW((void)make_writer("parquet", *frames)->write_file(folder / "none.parquet"),
                 DataError);
    // The failure must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "none.parquet"));
    auto rows = id_name_rows({1, 2});
    EXPECT_TRUE(make_writer("parquet", *rows)->write_file(folder / "two.parquet"));
    EXPECT_GT(std::filesystem::file_size(folder / "two.parquet"), 0U);
}

// A format of another module: the number of rows of a stream as a small XML document.
class CountWriter final : public ResultWriter {
  public:
    // Keeps a reference only, so the stream must outlive the writer.
    explicit CountWriter(BatchStream& stream) : stream_(stream) {}
    std::string_view content_type() const override { return "text/xml; charset=utf-8"; }
    // Ignores the piece size: one call reads the stream to its end, appends the whole document and
    // returns false.
    bool next(std::string& out, std::size_t) override {
        std::size_t rows = 0;
        while (std::optional<Batch> batch = stream_.next()) rows += batch->num_rows();
        out += "<rows>" + std::to_string(rows) + "</rows>";
        return false;
    }

  private:
    BatchStream& stream_;
};

TEST(WriterRegistry, AnotherModulesFormatJoinsOnceAndWritesFiles) {
    register_writer(
        {"row_count", [](BatchStream& stream, WriterHooks) -> std::unique_ptr<ResultWriter> {
             return std::make_unique<CountWriter>(stream);
         }});
    // A name already taken is refused even with a different factory; the first registration stays
    // in force, as the file written below shows.
    EXPECT_THROW(
        register_writer({"row_count", [](BatchStream&,
                                         WriterHooks) { return std::unique_ptr<ResultWriter>(); }}),
        std::invalid_argument);
    EXPECT_THROW(register_writer({"no_factory", nullptr}), std::invalid_argument);
    // New formats go to the end, and the refused "no_factory" left no entry after this one.
    EXPECT_EQ(writer_names().back(), "row_count");

    vexa::test::TempDir folder;
    auto stream = id_name_rows({1, 2, 3});
    // CountWriter has no write_file of its own, so the inherited one must build the file from what
    // next gives.
    EXPECT_TRUE(make_writer("row_count", *stream)->write_file(folder / "count.xml"));
    std::ifstream in(folder / "count.xml");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<rows>3</rows>");
}

}  // namespace
}  // namespace vexa::data
