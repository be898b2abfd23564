// The shared library exports its interface and nothing else, under a versioned file name.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace {

const std::filesystem::path k_library = std::filesystem::path(VEXA_TEST_BIN_DIR) / "libmdxparse.so";

// The demangled names of the symbols the library defines in its dynamic symbol table.
std::set<std::string> exported_symbols() {
    const std::string command = "nm -D --defined-only -C '" + k_library.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::set<std::string> names;
    std::array<char, 4096> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        std::string text(line.data());
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // "<address> <type> <name>"
        const auto name_start = text.find(' ', text.find(' ') + 1);
        if (name_start != std::string::npos) {
            names.insert(text.substr(name_start + 1));
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

TEST(MdxparseExports, OnlyTheInterface) {
    const std::set<std::string> expected = {
        "mdxparse::parse(std::basic_string_view<char, std::char_traits<char> >)",
        "mdxparse::version()",
        "mdxparse::Item::key[abi:cxx11](bool) const",
        "mdxparse::Item::to_string[abi:cxx11]() const",
        "mdxparse::MDFilter::to_string[abi:cxx11]() const",
        "mdxparse::Query::to_string[abi:cxx11]() const",
    };
    EXPECT_EQ(exported_symbols(), expected);
}

TEST(MdxparseExports, VersionedFileName) {
    // The link name points at the file named by the major version, which the programs load.
    ASSERT_TRUE(std::filesystem::is_symlink(k_library));
    EXPECT_EQ(std::filesystem::read_symlink(k_library).string(), "libmdxparse.so.0");
}

}  // namespace
