// Every XML part of the real workbooks (and of one libxlsxwriter writes) read as events twice,
// by the fast road of the push reader and by libxml2 alone: the two hand out the same events, so
// that the fast road changes nothing that the workbook reader sees; and the sheets and shared
// texts that spreadsheet programs write stay on the fast road to their end.

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/workbook_fixtures.hpp"
#include "workbook/packages.hpp"
#include "workbook/xlsx.hpp"
#include "xml/push_reader.hpp"
#include "zip/archive.hpp"

namespace vexa::workbook {
namespace {

class Recorder : public xml::EventHandler {
  public:
    std::vector<std::string> lines;
    std::string pending;

    void start_element(std::string_view name, std::string_view uri,
                       std::span<const xml::EventAttribute> attributes) override {
        flush();
        std::string line = "<" + std::string(name) + "{" + std::string(uri) + "}";
        for (const xml::EventAttribute& a : attributes)
            line += " " + std::string(a.local_name) + "{" + std::string(a.namespace_uri) +
                    "}=" + std::string(a.value);
        lines.push_back(line);
    }
    void end_element(std::string_view name, std::string_view uri) override {
        flush();
        lines.push_back("</" + std::string(name) + "{" + std::string(uri) + "}");
    }
    void text(std::string_view piece) override { pending += piece; }
    void flush() {
        if (!pending.empty()) lines.push_back("'" + pending + "'");
        pending.clear();
    }
};

struct Read {
    std::vector<std::string> events;
    bool by_libxml2 = false;
};

Read read_part(zip::Archive& archive, const std::string& name, bool fast) {
    Recorder recorder;
    zip::EntryStream entry = archive.open(name);
    auto source = [&entry](char* buffer, std::size_t size) { return entry.read(buffer, size); };
    std::function<xml::PushReader::Source()> reopen;
    if (fast)
        reopen = [&] {
            entry = archive.open(name);
            return xml::PushReader::Source(source);
        };
    xml::PushReader reader(source, recorder, reopen);
    Read out;
    try {
        while (reader.feed()) {
        }
    } catch (const xml::XMLSyntaxError& error) {
        recorder.flush();
        recorder.lines.push_back(std::string("error: ") + error.what());
    }
    recorder.flush();
    out.events = std::move(recorder.lines);
    out.by_libxml2 = reader.by_libxml2();
    return out;
}

// Compares the roads on every XML part of `path`; the names of the parts read fast to the end.
std::vector<std::string> compare_roads(const std::filesystem::path& path) {
    std::vector<std::string> fast_parts;
    zip::Archive archive(path, workbook_limits());
    for (const std::string& name : archive.names()) {
        if (!name.ends_with(".xml") && !name.ends_with(".rels") && !name.ends_with(".vml"))
            continue;
        SCOPED_TRACE(path.filename().string() + " " + name);
        const Read fast = read_part(archive, name, true);
        const Read slow = read_part(archive, name, false);
        EXPECT_EQ(fast.events, slow.events);
        EXPECT_TRUE(slow.by_libxml2);
        if (!fast.by_libxml2) fast_parts.push_back(name);
    }
    return fast_parts;
}

TEST(WorkbookPartEvents, BothRoadsHandOutTheSameEventsForEveryPartOfTheRealWorkbooks) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    int workbooks = 0, fast_sheets = 0;
    for (const auto& file : std::filesystem::directory_iterator(test::real_workbooks() / "files")) {
        const std::string extension = file.path().extension().string();
        if (extension != ".xlsx" && extension != ".xlsm") continue;
        std::vector<std::string> fast;
        try {
            fast = compare_roads(file.path());
        } catch (const zip::BadZipFile&) {
            continue;  // the encrypted ones
        }
        ++workbooks;
        for (const std::string& name : fast)
            if (name.find("worksheets/") != std::string::npos) ++fast_sheets;
    }
    EXPECT_GE(workbooks, 30);
    EXPECT_GE(fast_sheets, 30);  // spreadsheet programs write what the fast road reads
}

TEST(WorkbookPartEvents, TheSheetsAndSharedTextsOfLibxlsxwriterStayOnTheFastRoad) {
    const test::TempDir dir;
    const auto path = dir.path() / "written.xlsx";
    lxw_workbook* book = workbook_new(path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Данные");
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd");
    for (lxw_row_t r = 0; r < 300; ++r) {
        worksheet_write_number(sheet, r, 0, r * 1.5, nullptr);
        worksheet_write_string(sheet, r, 1, r % 2 ? "a & b < c" : "Москва \"x\"", nullptr);
        lxw_datetime day = {2024, 1, 1 + static_cast<int>(r % 28), 0, 0, 0};
        worksheet_write_datetime(sheet, r, 2, &day, date);
        worksheet_write_boolean(sheet, r, 3, r % 2, nullptr);
        worksheet_write_formula(sheet, r, 4, "=A1*2", nullptr);
    }
    test::close_workbook(book);
    const std::vector<std::string> fast = compare_roads(path);
    EXPECT_NE(std::find(fast.begin(), fast.end(), "xl/worksheets/sheet1.xml"), fast.end());
    EXPECT_NE(std::find(fast.begin(), fast.end(), "xl/sharedStrings.xml"), fast.end());
}

}  // namespace
}  // namespace vexa::workbook
