#include "core/file_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>

#include "sqlengines/file_duckdb.hpp"
#include "support/file_engine_env.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"

namespace vexa::core {
namespace {

using sqlengines::duckdb_file_engine_class;
using sqlengines::EngineConnectionDuckDBFile;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A file set over the extensions csv and tsv, in that order; it loads nothing.
core::EngineClass delimited_set_class() {
    core::EngineClass engine = duckdb_file_engine_class().derive("EngineConnectionTestSet");
    engine.name = "test_set";
    engine.extensions = {"csv", "tsv"};
    return engine;
}

std::vector<std::string> tables(const FilePaths& paths) {
    std::vector<std::string> names;
    for (const auto& [table, path] : paths) names.push_back(table);
    return names;
}

std::size_t position(const FilePaths& paths, std::string_view table) {
    const auto names = tables(paths);
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), table) - names.begin());
}

class FileSets : public test::FileEngineTest {
  protected:
    std::shared_ptr<EngineConnectionDuckDBFile> engine(const Json& options) {
        return file_engine(delimited_set_class(), options);
    }
    void touch(const fs::path& relative) { write_file(data_files() / relative, "x\n"); }
    std::string root() { return data_files().string(); }
};

TEST(FileSetNames, TableNamesDropEveryCopyOfTheExtensionAndReplaceSeparators) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sales 2024.csv", "Sales_2024"},
        {"report.2023.csv", "report_2023"},
        {"a-b.tsv", "a_b"},
        {"x.csv.old.csv", "x_old"},
        {"DATA.CSV", "DATA"},
        {"README", "README"},
        {"my file-1", "my_file_1"},
        {"a.parquet", "a"},
    };
    for (const auto& [file, table] : cases) EXPECT_EQ(table_name_of(file), table) << file;
}

TEST_F(FileSets, AFolderGivesOneTablePerFileOfTheEngineExtensions) {
    for (const char* name :
         {"Sales 2024.csv", "x.csv.old.csv", "a-b.tsv", "a.csv", "a.tsv", "notes.txt", ".h.csv"}) {
        touch(name);
    }
    const FilePaths paths = engine({{"root_path", root()}})->file_options().get_file_paths();
    EXPECT_THAT(tables(paths), UnorderedElementsAre("Sales_2024", "x_old", "a_b", "a"));
    EXPECT_EQ(paths.at("Sales_2024"), root() + "/Sales 2024.csv");
    EXPECT_EQ(paths.at("x_old"), root() + "/x.csv.old.csv");
    // csv is searched first: a keeps its place among the csv tables but takes the tsv's path.
    EXPECT_EQ(paths.at("a"), root() + "/a.tsv");
    EXPECT_LT(position(paths, "a"), position(paths, "a_b"));
    EXPECT_LT(position(paths, "x_old"), position(paths, "a_b"));
}

TEST_F(FileSets, SubfoldersAreSearchedOnlyWhenAskedAndHiddenOnesNever) {
    touch("top.csv");
    touch("2023/a.csv");
    touch("2024/a.csv");
    touch("2024/deep/b.tsv");
    touch(".git/c.csv");
    EXPECT_THAT(tables(engine({{"root_path", root()}})->file_options().get_file_paths()),
                ElementsAre("top"));

    const FilePaths all = engine({{"root_path", root()}, {"include_subdirectories", true}})
                              ->file_options()
                              .get_file_paths();
    EXPECT_THAT(tables(all), UnorderedElementsAre("top", "a", "b"));
    EXPECT_EQ(all.at("b"), root() + "/2024/deep/b.tsv");
    // Of the two a.csv the one listed later wins.
    std::string later;
    for (const auto& entry : fs::directory_iterator(data_files())) {
        const std::string name = entry.path().filename().string();
        if (name == "2023" || name == "2024") later = name;
    }
    EXPECT_EQ(all.at("a"), root() + "/" + later + "/a.csv");
    EXPECT_EQ(position(all, "top"), 0U);
}

TEST_F(FileSets, AUserPatternTakesWhatItMatchesWhateverTheExtension) {
    for (const char* name : {"a.csv", "b.csv", "ab.csv", "n.txt", "noext", "2023/c.csv"}) {
        touch(name);
    }
    const auto matched = [&](const Json& pattern, bool subfolders = false) {
        const FilePaths paths = engine({{"root_path", root()},
                                        {"path_pattern", pattern},
                                        {"include_subdirectories", subfolders}})
                                    ->file_options()
                                    .get_file_paths();
        return tables(paths);
    };
    EXPECT_THAT(matched("*.txt"), ElementsAre("n"));
    EXPECT_THAT(matched("?.csv"), UnorderedElementsAre("a", "b"));
    EXPECT_THAT(matched("[!a]*.csv"), ElementsAre("b"));
    EXPECT_THAT(matched("[a]?.csv"), ElementsAre("ab"));
    EXPECT_THAT(matched("noext"), ElementsAre("noext"));
    EXPECT_THAT(matched("2023/*.csv"), ElementsAre("c"));
    EXPECT_THAT(matched("*/*.csv"), ElementsAre("c"));
    EXPECT_THAT(matched("c.csv", true), ElementsAre("c"));
    EXPECT_THAT(matched("nothing*"), ElementsAre());
    // Without subfolders "**" is one name, as "*" is.
    EXPECT_THAT(matched("**/c.csv"), ElementsAre("c"));
}

TEST_F(FileSets, ASingleFileRootIsThatFileAndItsNameIsItsRelativePath) {
    touch("sub/a.csv");
    touch("sub/other.csv");
    const std::string file = root() + "/sub/a.csv";
    const auto set = engine({{"root_path", file}, {"path_pattern", "*.txt"}});
    const FilePaths paths = set->file_options().get_file_paths();
    EXPECT_THAT(tables(paths), ElementsAre("a"));
    EXPECT_EQ(paths.at("a"), file);
    EXPECT_EQ(set->file_options().get_file_paths_relative().at("a"), "a.csv");
    EXPECT_EQ(set->file_options().convert_path_to_relative(file), "a.csv");
    EXPECT_EQ(set->file_options().convert_path_to_full("a.csv"), file);
}

TEST_F(FileSets, RelativePathsOfAFolderRootAreBelowIt) {
    touch("top.csv");
    touch("2023/a.csv");
    const auto set = engine({{"root_path", root() + "/"}, {"include_subdirectories", true}});
    const FilePaths relative = set->file_options().get_file_paths_relative();
    EXPECT_EQ(relative.at("top"), "top.csv");
    EXPECT_EQ(relative.at("a"), "2023/a.csv");
    const FilesOptions& files = set->file_options();
    EXPECT_EQ(files.convert_path_to_relative(root() + "/2023/./a.csv"), "2023/a.csv");
    EXPECT_EQ(files.convert_path_to_relative(root() + "/../elsewhere/x.csv"), "../elsewhere/x.csv");
    EXPECT_EQ(files.convert_path_to_relative(root()), ".");
    EXPECT_EQ(files.convert_path_to_full("2023/a.csv"), root() + "/2023/a.csv");
}

TEST_F(FileSets, TheExclusionPatternLeavesMatchingNamesOut) {
    touch("Book.csv");
    touch("~$Book.csv");
    auto set = engine({{"root_path", root()}});
    set->file_options().set_exclusion_pattern("~$");
    const FilePaths paths = set->file_options().get_file_paths();
    EXPECT_THAT(tables(paths), ElementsAre("Book"));
    EXPECT_EQ(paths.at("Book"), root() + "/Book.csv");
}

TEST_F(FileSets, NoRootNoPatternOrNoFolderGiveAnEmptySetAndTheCheckSaysSo) {
    touch("a.csv");
    const Json not_found = {{"status", "error"}, {"message", "Файлы не найдены"}};
    const std::vector<Json> empty_sets = {
        Json::object(),
        {{"root_path", root() + "/missing"}},
        {{"root_path", root()}, {"path_pattern", "*.xlsx"}},
    };
    for (const Json& options : empty_sets) {
        const auto set = engine(options);
        EXPECT_TRUE(set->file_options().get_file_paths().empty()) << options;
        EXPECT_TRUE(set->file_options().get_file_paths_relative().empty()) << options;
        EXPECT_EQ(set->check(), not_found) << options;
    }
    // The relative form of a connection without a root is the path itself.
    EXPECT_EQ(engine(Json::object())->file_options().convert_path_to_relative("/x/a.csv"),
              "/x/a.csv");
    EXPECT_EQ(engine({{"root_path", root()}})->check(), Json({{"status", "ok"}}));
}

TEST_F(FileSets, LinksBackUpTheTreeAreLookedIntoOnce) {
    // Each folder holds a link to its parent and one to the root, the layout that used to keep a
    // search going for ever (every path through the links is a new path).
    touch("top.csv");
    touch("a/one.csv");
    touch("a/b/two.tsv");
    for (const char* folder : {"a", "a/b"}) {
        fs::create_directory_symlink("..", data_files() / folder / "up");
        fs::create_directory_symlink(data_files(), data_files() / folder / "root");
    }
    const FilePaths all = engine({{"root_path", root()}, {"include_subdirectories", true}})
                              ->file_options()
                              .get_file_paths();
    EXPECT_THAT(tables(all), UnorderedElementsAre("top", "one", "two"));
    // Each file under the path without links: the links lead to folders already seen.
    EXPECT_EQ(all.at("top"), root() + "/top.csv");
    EXPECT_EQ(all.at("one"), root() + "/a/one.csv");
    EXPECT_EQ(all.at("two"), root() + "/a/b/two.tsv");
    // A "**" alone still names the links, as entries.
    EXPECT_THAT(glob_files(root(), "**", true),
                UnorderedElementsAre("top.csv", "a", "a/one.csv", "a/up", "a/root", "a/b",
                                     "a/b/two.tsv", "a/b/up", "a/b/root"));
    // A link to a folder outside the searched one is looked into like a folder.
    touch("elsewhere/far.csv");
    touch("other/near.csv");
    fs::create_directory_symlink(data_files() / "elsewhere", data_files() / "other" / "far");
    EXPECT_THAT(glob_files(root() + "/other", "**/*.csv", true),
                UnorderedElementsAre("near.csv", "far/far.csv"));
}

TEST_F(FileSets, ASearchStopsWithAClearErrorAfterTooManyEntries) {
    for (int i = 0; i < 5; ++i) touch("d" + std::to_string(i) + "/f.csv");
    // Every entry listed counts, each time it is listed: "**/*.csv" lists the root and each folder
    // once to walk them and once more to match "*.csv" in them.
    struct Case {
        std::string pattern;
        std::size_t listed;
        std::size_t matches;
    };
    const std::vector<Case> cases = {
        {"**/*.csv", 20, 5}, {"*/*.csv", 10, 5}, {"**", 10, 10}, {"*.csv", 5, 0}};
    for (const auto& [pattern, listed, matches] : cases) {
        EXPECT_EQ(glob_files(root(), pattern, true, listed).size(), matches) << pattern;
        try {
            static_cast<void>(glob_files(root(), pattern, true, listed - 1));
            ADD_FAILURE() << pattern << " listed more entries than allowed";
        } catch (const util::KnownError& error) {
            EXPECT_EQ(error.message(), "Слишком много файлов и папок: поиск остановлен после " +
                                           std::to_string(listed - 1) +
                                           " записей. Укажите более узкий каталог или шаблон")
                << pattern;
            EXPECT_EQ(error.status_code(), 400);
        }
    }
}

TEST_F(FileSets, ASearchStopsWhenItsWorkIsCancelled) {
    touch("a.csv");
    touch("sub/b.csv");
    auto set = engine({{"root_path", root()}, {"include_subdirectories", true}});
    std::stop_source stop;
    const util::CancelScope scope(stop.get_token());
    EXPECT_EQ(set->file_options().get_file_paths().size(), 2U);
    stop.request_stop();
    EXPECT_THROW(static_cast<void>(set->file_options().get_file_paths()), util::Cancelled);
    EXPECT_THROW(static_cast<void>(glob_files(root(), "*.csv", false)), util::Cancelled);
}

TEST_F(FileSets, TheServiceFilesAreNeverListed) {
    write_file(data_folder() / "secret.csv", "k\nv\n");
    write_file(data_folder() / "Views" / "cache.csv", "k\nv\n");
    write_file(user_folder() / "user_settings.json", "{}");
    write_file(home() / "public.csv", "a\n1\n");
    touch("mine.csv");
    fs::create_directory_symlink(data_folder(), data_files() / "link");
    const auto listed = [&](const std::string& root, const Json& pattern) {
        return tables(
            engine(
                {{"root_path", root}, {"path_pattern", pattern}, {"include_subdirectories", true}})
                ->file_options()
                .get_file_paths());
    };
    // A folder that holds the service's folders: its own files only.
    EXPECT_THAT(listed(home().string(), "*.*"), ElementsAre("public"));
    EXPECT_THAT(listed(home().string(), "*.csv"), ElementsAre("public"));
    EXPECT_THAT(listed(home().string(), "*.json"), ElementsAre());
    // Reaching out by a link, by "..", or by an absolute pattern.
    EXPECT_THAT(listed(root(), "*.csv"), ElementsAre("mine"));
    EXPECT_THAT(listed(root(), "../home/Ondrel data/data/*.csv"), ElementsAre());
    EXPECT_THAT(listed(root(), (data_folder() / "*.csv").string()), ElementsAre());
}

TEST_F(FileSets, ARootAmongTheServiceFilesIsRefused) {
    write_file(data_folder() / "secret.csv", "k\nv\n");
    fs::create_directory_symlink(data_folder(), data_files() / "link");
    const std::vector<std::string> roots = {
        data_folder().string(),
        (data_folder() / "secret.csv").string(),
        (data_folder() / "Views").string(),
        root() + "/link",
        root() + "/../home/Ondrel data/data",
        "~/Ondrel data/data/secret.csv",
    };
    for (const std::string& path : roots) {
        const auto set = engine({{"root_path", path}});
        try {
            (void)set->file_options().get_file_paths();
            ADD_FAILURE() << path << " was listed";
        } catch (const util::PathRefused& error) {
            EXPECT_EQ(error.status_code(), 403) << path;
        }
        EXPECT_THROW((void)set->check(), util::PathRefused) << path;
    }
}

}  // namespace
}  // namespace vexa::core
