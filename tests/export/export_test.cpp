// The export entry points: do_export choosing the writer by format (member or text), the
// target-path rules under Windows and POSIX path rules on a fake file system, and both on the
// real file system with the log lines they write.

#include "catalogue/export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/error.hpp"
#include "export/export_helpers.hpp"
#include "logger_conf.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::models {

using catalogue::do_export;
using catalogue::ExportPathSystem;
using catalogue::validate_export_path;
using core::Reporter;

namespace {

using test::read_file;
using test::sql_stream;

// ---- validate_export_path on a fake file system ----

struct FakeFolders {
    // Lookup is by exact text, without any path rules: "/out" and "/out/" are two different
    // entries. A case therefore has to spell its existing folder the way validate_export_path asks
    // for it.
    std::set<std::string> folders;
    // Holds each creation call in order, even one for a folder that is already in `folders`, so
    // the tests see the call itself and not just its effect.
    std::vector<std::string> created;

    // The callbacks capture `this`, so the FakeFolders object must outlive the returned system and
    // stay where it is. The `windows` flag is plain data, which lets a POSIX host check the
    // Windows rules.
    ExportPathSystem system(bool windows) {
        ExportPathSystem out;
        out.windows = windows;
        out.is_dir = [this](const std::string& path) { return folders.count(path) != 0; };
        out.create_directories = [this](const std::string& path) {
            created.push_back(path);
            // From here on is_dir answers true for this path, but not for its parents: creating
            // "/out/new" does not add "/out".
            folders.insert(path);
        };
        return out;
    }
};

// None of the pointers may be null: check reads the first character of `existing` and `created` to
// tell "" from a folder.
struct PathCase {
    const char* target;
    const char* existing;  // a folder that exists, or ""
    const char* expected;
    const char* created;  // the folder created, or ""
};

// Builds a new fake for each case, so a folder created by one row cannot influence the next. The
// default file name is the same throughout, "Sales.csv", and shows up in `expected` only where the
// target names a folder.
void check(bool windows, const PathCase& c) {
    FakeFolders fake;
    if (*c.existing != '\0') fake.folders.insert(c.existing);
    EXPECT_EQ(validate_export_path(c.target, "Sales.csv", fake.system(windows)), c.expected)
        << c.target;
    const std::vector<std::string> created =
        *c.created == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.created};
    // Compares the whole list of calls: a second call for the same folder fails the case, and so
    // does a call where the row expects none.
    EXPECT_EQ(fake.created, created) << c.target;
}

TEST(ValidateExportPath, WindowsPathRules) {
    // A target that is an existing folder, or ends in a separator, gets the default name.
    // Otherwise its last part is the file name and the part before it is created:
    // "C:\out\2024\sales.xlsx" asks for "C:\out\2024", even in the row where that folder exists
    // already.
    for (const PathCase& c : {
             // Both slashes separate on Windows, and the result keeps the separators as they were
             // given. A root keeps what makes it a root: "C:\sales.xlsx" asks for "C:\", the
             // drive-relative "C:sales.xlsx" for "C:", and a file directly in a share for the
             // share with its closing backslash.
             PathCase{R"(C:\out)", R"(C:\out)", R"(C:\out\Sales.csv)", ""},
             PathCase{R"(C:\out\)", R"(C:\out\)", R"(C:\out\Sales.csv)", ""},
             PathCase{R"(C:\out\new\)", "", R"(C:\out\new\Sales.csv)", R"(C:\out\new)"},
             PathCase{R"(C:\out\new\\)", "", R"(C:\out\new\\Sales.csv)", R"(C:\out\new)"},
             PathCase{R"(C:\out\2024\sales.xlsx)", "", R"(C:\out\2024\sales.xlsx)",
                      R"(C:\out\2024)"},
             PathCase{R"(C:\out\2024\sales.xlsx)", R"(C:\out\2024)", R"(C:\out\2024\sales.xlsx)",
                      R"(C:\out\2024)"},
             PathCase{"sales.xlsx", "", "sales.xlsx", ""},
             PathCase{R"(C:\sales.xlsx)", "", R"(C:\sales.xlsx)", R"(C:\)"},
             PathCase{"C:sales.xlsx", "", "C:sales.xlsx", "C:"},
             PathCase{"C:", "C:", "C:Sales.csv", ""},
             PathCase{"C:/out/x.csv", "", "C:/out/x.csv", "C:/out"},
             PathCase{R"(C:\out/mixed\x.csv)", "", R"(C:\out/mixed\x.csv)", R"(C:\out/mixed)"},
             PathCase{R"(\\server\share\dir\x.csv)", "", R"(\\server\share\dir\x.csv)",
                      R"(\\server\share\dir)"},
             PathCase{R"(\\server\share\x.csv)", "", R"(\\server\share\x.csv)",
                      R"(\\server\share\)"},
             PathCase{R"(out\)", "", R"(out\Sales.csv)", "out"},
             PathCase{"", "", "Sales.csv", ""},
         }) {
        check(true, c);
    }
}

TEST(ValidateExportPath, PosixPathRules) {
    // Only "/" separates here, so the row with "C:\out\x.csv" is one relative file name and
    // creates no folder. Repeated slashes stay in the result but are trimmed from the folder to
    // create: "a/b//c.csv" asks for "a/b", while "//x.csv" keeps "//" because nothing but the root
    // is left.
    for (const PathCase& c : {
             PathCase{"/out", "/out", "/out/Sales.csv", ""},
             PathCase{"/out/new/", "", "/out/new/Sales.csv", "/out/new"},
             PathCase{"/out/2024/sales.xlsx", "", "/out/2024/sales.xlsx", "/out/2024"},
             PathCase{"sales.xlsx", "", "sales.xlsx", ""},
             PathCase{"/sales.xlsx", "", "/sales.xlsx", "/"},
             PathCase{"//x.csv", "", "//x.csv", "//"},
             PathCase{"a/b//c.csv", "", "a/b//c.csv", "a/b"},
             PathCase{R"(C:\out\x.csv)", "", R"(C:\out\x.csv)", ""},
             PathCase{"out/", "", "out/Sales.csv", "out"},
             PathCase{"", "", "Sales.csv", ""},
         }) {
        check(false, c);
    }
}

TEST(ValidateExportPath, TheDefaultNameIsOneFileNameInTheFolder) {
    FakeFolders fake;
    // Both folders exist, so each call below takes the branch that appends the default name.
    fake.folders = {R"(C:\out)", "/out"};
    // Each backslash, slash and colon of the name turns into "_", so the ".." parts can no longer
    // climb out of the folder and the colon cannot be read as part of a drive.
    EXPECT_EQ(validate_export_path(R"(C:\out)", R"(..\..\Windows\x:y/z.csv)", fake.system(true)),
              R"(C:\out\.._.._Windows_x_y_z.csv)");
    EXPECT_EQ(validate_export_path("/out", "../../etc/x.csv", fake.system(false)),
              "/out/.._.._etc_x.csv");
    // This name has no separator to replace, yet as a path part it would still mean the parent
    // folder, so the whole name becomes "_".
    EXPECT_EQ(validate_export_path("/out", "..", fake.system(false)), "/out/_");
    // The same characters that are replaced under Windows rules are ordinary in a POSIX file name
    // and stay.
    EXPECT_EQ(validate_export_path("/out", R"(a\b:c.csv)", fake.system(false)),
              R"(/out/a\b:c.csv)");
}

TEST(ValidateExportPath, AFolderThatCannotBeMadeFailsBeforeAnythingIsWritten) {
    FakeFolders fake;
    ExportPathSystem system = fake.system(false);
    // Only the creation is replaced. is_dir still answers from the empty fake, so "/out/x/y.csv"
    // is taken for a file in "/out/x", and creating that folder throws.
    system.create_directories = [](const std::string& path) {
        throw std::filesystem::filesystem_error("cannot create", path,
                                                std::make_error_code(std::errc::file_exists));
    };
    EXPECT_THROW(validate_export_path("/out/x/y.csv", "Sales.csv", system),
                 std::filesystem::filesystem_error);
}

// ---- on the real file system, with the log ----

using ExportLog = vexa::test::LogCaptureTest;

TEST_F(ExportLog, TargetsOnTheRealFileSystem) {
    const std::filesystem::path out = work() / "out";
    std::filesystem::create_directories(out);
    // The folder exists already, so this call creates nothing and adds no line to the log compared
    // below.
    EXPECT_EQ(validate_export_path(out.string(), "Sales.csv"), (out / "Sales.csv").string());
    // The closing slash marks the target as a folder although "new" does not exist yet, so it is
    // created and the default name goes into it.
    EXPECT_EQ(validate_export_path((out / "new/").string(), "Sales.csv"),
              (out / "new" / "Sales.csv").string());
    EXPECT_TRUE(std::filesystem::is_directory(out / "new"));
    // Two missing levels are made by one creation, which is why the log has a single line for
    // "a/b".
    EXPECT_EQ(validate_export_path((out / "a/b/s.csv").string(), "Sales.csv"),
              (out / "a/b/s.csv").string());
    EXPECT_TRUE(std::filesystem::is_directory(out / "a" / "b"));
    // The list is compared before the failing call further down, so it covers just the three calls
    // above: none from the first, two messages from the second and one from the third.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "DEBUG - creating " + (out / "new").string(),
                  "INFO - validate_export_path: unexpected target without a file name, writing "
                  "Sales.csv into the folder " +
                      (out / "new").string(),
                  "DEBUG - creating " + (out / "a/b").string()}));

    std::filesystem::create_directories(work() / "file");
    // A regular file sits where a folder is needed. That fails for any user, root included,
    // whereas a folder without write permission would not stop root.
    std::ofstream(work() / "file" / "taken") << "x";
    EXPECT_THROW(validate_export_path((work() / "file/taken/x.csv").string(), "Sales.csv"),
                 std::filesystem::filesystem_error);
}

TEST_F(ExportLog, EachWriterLogsItsCallAndItsEnd) {
    duck::Connection connection = test::utc_connection();
    const std::string path = (work() / "out.csv").string();
    do_export(sql_stream(connection, "SELECT 1 AS a"), path, ExportFormat::csv);
    const std::vector<std::string> logged = messages();
    // Has to be an ASSERT, since the lines below index the list and would read past its end if a
    // message were missing.
    ASSERT_EQ(logged.size(), 3U);
    EXPECT_EQ(logged[0], "DEBUG - call write_csv");
    // Only the beginning is compared, because the address that follows differs from run to run.
    EXPECT_TRUE(logged[1].starts_with("DEBUG - (<models.reporting.ArrowStreamingSource object at "))
        << logged[1];
    EXPECT_EQ(logged[2], "DEBUG - exit write_csv");
    // The arguments (the source, then the path) may go on over a second line.
    EXPECT_NE(read_file(log_file()).find("'" + path + "')"), std::string::npos);
}

// ---- do_export ----

TEST(DoExport, EachFormatWritesItsFile) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const char* sql = "SELECT 1 AS a, 'x' AS b";
    // An export takes over the stream it is given, so each call gets a new one from the same SQL.
    do_export(sql_stream(connection, sql), (folder / "r.csv").string(), ExportFormat::csv);
    // Each CSV line ends in CR LF, the last one included, while the JSON below is a single array
    // without a line break at its end.
    EXPECT_EQ(read_file(folder / "r.csv"), "a,b\r\n1,x\r\n");
    do_export(sql_stream(connection, sql), (folder / "r.json").string(), "json");
    EXPECT_EQ(read_file(folder / "r.json"), R"([{"a":1,"b":"x"}])");
    do_export(sql_stream(connection, sql), (folder / "r.parquet").string(), "parquet");
    // "PAR1" is the magic number at the start of a Parquet file. The rest of the bytes is not
    // compared.
    EXPECT_TRUE(read_file(folder / "r.parquet").starts_with("PAR1"));
    // The text names the same format as the member.
    do_export(sql_stream(connection, sql), (folder / "member.xlsx").string(), ExportFormat::xlsx);
    do_export(sql_stream(connection, sql), (folder / "text.xlsx").string(), "xlsx");
    // Compares the worksheet inside the two workbooks and not the files themselves, because a zip
    // container can carry times that differ between two runs.
    EXPECT_EQ(test::ZipFile(folder / "text.xlsx").entry("xl/worksheets/sheet1.xml"),
              test::ZipFile(folder / "member.xlsx").entry("xl/worksheets/sheet1.xml"));
}

TEST(DoExport, TheSourceOfAReporterIsWrittenAsWell) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    Reporter reporter;
    // Must come before the export, which dereferences reporter.streamer.
    reporter.set_df(sql_stream(connection, "SELECT 1 AS a"));
    do_export(*reporter.streamer, (folder / "r.csv").string(), ExportFormat::csv);
    EXPECT_EQ(read_file(folder / "r.csv"), "a\r\n1\r\n");
}

TEST(DoExport, ATextThatNamesNoFormatWritesNothing) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    // The text has to match a format name exactly: "XLSX" differs in case and "csv " by its
    // trailing blank. An unknown text is no error here; do_export returns without throwing.
    for (const char* text : {"XLSX", "txt", "", "csv "}) {
        do_export(sql_stream(connection, "SELECT 1 AS a"), (folder / "r").string(), text);
        EXPECT_FALSE(std::filesystem::exists(folder / "r")) << text;
    }
}

TEST(DoExport, AFrameStreamWithoutFramesOrColumnsFailsAndWritesNoParquetFile) {
    vexa::test::TempDir folder;
    // The stream has neither a schema nor a batch, so there are no columns to describe in a file.
    EXPECT_THROW(do_export(data::stream_of(data::Flavour::frames, nullptr, {}),
                           (folder / "r.parquet").string(), ExportFormat::parquet),
                 data::DataError);
    // Looks at the whole folder and not just at "r.parquet", so a leftover under a temporary name
    // would be noticed too.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(DoExport, NoResultIsAnError) {
    vexa::test::TempDir folder;
    // A missing stream throws, unlike a text that names no format, which is passed over silently.
    EXPECT_THROW(do_export(nullptr, (folder / "r.csv").string(), ExportFormat::csv),
                 util::ValueError);
    EXPECT_FALSE(std::filesystem::exists(folder / "r.csv"));
}

// The names in a folder.
std::set<std::string> names_in(const std::filesystem::path& folder) {
    // A directory iterator has no defined order; the set makes the comparisons independent of it.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(DoExport, AnExportReplacesTheFileWholeAndLeavesNothingBesideIt) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    for (const ExportFormat format :
         {ExportFormat::csv, ExportFormat::json, ExportFormat::parquet, ExportFormat::xlsx}) {
        // The JSON form of a format is its name, which serves as the extension here:
        // ExportFormat::csv gives "r.csv".
        const std::string name = "r." + util::to_json(format).get<std::string>();
        const std::filesystem::path target = folder / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the export starts.
        std::ofstream(target, std::ios::binary) << "previous";
        // With the common umask of 022 a newly created file would get 0644, so 0640 afterwards
        // shows that the rights were carried over.
        std::filesystem::permissions(target, std::filesystem::perms(0640));
        do_export(sql_stream(connection, "SELECT 1 AS a"), target.string(), format);
        EXPECT_NE(read_file(target), "previous") << name;
        // The file keeps the rights it had; no temporary file (Parquet's "tmp_r.parquet"
        // included) is left.
        EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640))
            << name;
        EXPECT_EQ(names_in(folder.path()), std::set<std::string>{name});
        // The next format expects to find just its own file in the folder.
        std::filesystem::remove(target);
    }
}

TEST(DoExport, AFailedExportLeavesThePreviousFileAndNoTemporaryFile) {
    vexa::test::TempDir folder;
    for (const ExportFormat format :
         {ExportFormat::csv, ExportFormat::json, ExportFormat::parquet, ExportFormat::xlsx}) {
        const std::string name = "r." + util::to_json(format).get<std::string>();
        const std::filesystem::path target = folder / name;
        std::ofstream(target, std::ios::binary) << "previous";
        // The producer delivers the rows 1 and 2 and throws on its second call, so the writer
        // fails with data already in hand. The exception reaches the caller with its type
        // unchanged.
        EXPECT_THROW(do_export(std::make_unique<data::FrameStream>(test::failing_after_one_frame()),
                               target.string(), format),
                     std::out_of_range)
            << name;
        EXPECT_EQ(read_file(target), "previous") << name;
        EXPECT_EQ(names_in(folder.path()), std::set<std::string>{name});
        std::filesystem::remove(target);
    }
    // Without a previous file there is none after the failure either.
    EXPECT_THROW(do_export(std::make_unique<data::FrameStream>(test::failing_after_one_frame()),
                           (folder / "new.csv").string(), ExportFormat::csv),
                 std::out_of_range);
    // The loop removed each of its targets, so an empty folder shows that neither "new.csv" nor a
    // temporary file was left.
    EXPECT_TRUE(names_in(folder.path()).empty());
}

TEST(ExportFormatTest, MembersTravelAsTheirNames) {
    EXPECT_EQ(util::to_json(ExportFormat::parquet), "parquet");
    EXPECT_EQ(util::from_json<ExportFormat>("json"), ExportFormat::json);
    // Reading the format from JSON refuses an unknown name, where do_export given the same kind of
    // text would just write nothing.
    EXPECT_THROW(util::from_json<ExportFormat>("xls"), util::ValidationError);
}

}  // namespace
}  // namespace vexa::models
