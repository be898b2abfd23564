#include "support/libreoffice.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "support/child_process.hpp"

namespace vexa::test {

std::string libreoffice_csv(const std::filesystem::path& folder,
                            const std::filesystem::path& workbook) {
    const std::filesystem::path out = folder / "converted";
    std::filesystem::create_directories(out);
    // Its own profile and home, so that conversions running at once share nothing. The filter
    // options write UTF-8 (76), every sheet (-1), and each cell as shown (the ninth token),
    // through its number format.
    const std::string profile = "-env:UserInstallation=file://" + (folder / "profile").string();
    const ProgramRun run = run_program(
        {"env", "HOME=" + folder.string(), "soffice", profile, "--headless", "--convert-to",
         "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
         "--outdir", out.string(), workbook.string()},
        folder);
    if (run.status != 0) {
        throw std::runtime_error("soffice failed (" + std::to_string(run.status) +
                                 "): " + run.errors);
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(out)) files.push_back(entry);
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        text += "--- " + file.filename().string() + "\n";
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

}  // namespace vexa::test
