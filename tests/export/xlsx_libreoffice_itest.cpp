// Excel result files opened by another program: LibreOffice converts a written workbook to CSV,
// which shows what a spreadsheet user sees in its cells (texts that stay texts, numbers, blanks,
// serial dates, the sheet that continues a long result).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "data/xlsx_file.hpp"
#include "export/export_helpers.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vexa::data {
namespace {

using test::read_file;
using test::sql_stream;

// Runs `args` (the program found on PATH) with HOME set to `home`; returns the exit status.
int run(const std::vector<std::string>& args, const std::filesystem::path& home) {
    std::vector<std::string> env_texts = {"HOME=" + home.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("HOME=")) env_texts.emplace_back(*e);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    // Its report of each conversion goes nowhere.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The CSV texts that LibreOffice makes of the sheets of `workbook`, each after a line naming its
// file.
std::string libreoffice_csv(const vexa::test::TempDir& folder,
                            const std::filesystem::path& workbook) {
    const std::filesystem::path out = folder / "converted";
    std::filesystem::create_directories(out);
    // Its own profile, so that tests running at once do not share one.
    const std::string profile = "-env:UserInstallation=file://" + (folder / "profile").string();
    const int status = run({"soffice", profile, "--headless", "--convert-to",
                            "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,"
                            "false,-1",
                            "--outdir", out.string(), workbook.string()},
                           folder.path());
    EXPECT_EQ(status, 0);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(out)) files.push_back(entry);
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files)
        text += "--- " + file.filename().string() + "\n" + read_file(file);
    return text;
}

TEST(XlsxInLibreOffice, CellsShowTheValuesAsWrittenAndALongResultGoesOnInTheNextSheet) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path workbook = folder / "result.xlsx";
    // One row per sheet, so that the second row continues in Sheet2.
    write_xlsx_file(
        *sql_stream(connection,
                    "SELECT * FROM (VALUES "
                    "(1, 2.5::DOUBLE, 'Привет', '=1+1', 'https://example.com/x', true, "
                    "DATE '2024-01-05', TIMESTAMP '2024-01-05 12:00:00', TIME '06:00:00', "
                    "1.25::DECIMAL(10,2)), "
                    "(2, 'nan'::DOUBLE, 'a,b \"q\"', '=SUM(A2:A3)', NULL, false, NULL, NULL, NULL, "
                    "NULL)) t(n, x, s, formula, link, flag, day, moment, clock, money)"),
        workbook, 1);
    EXPECT_EQ(libreoffice_csv(folder, workbook),
              "--- result-Sheet1.csv\n"
              "n,x,s,formula,link,flag,day,moment,clock,money\n"
              "1,2.5,Привет,=1+1,https://example.com/x,TRUE,45296,45296.5,0.25,1.25\n"
              "--- result-Sheet2.csv\n"
              "n,x,s,formula,link,flag,day,moment,clock,money\n"
              "2,,\"a,b \"\"q\"\"\",=SUM(A2:A3),,FALSE,,,,\n");
}

}  // namespace
}  // namespace vexa::data
