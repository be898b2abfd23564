// Replacing a file whole: on real files in a temporary folder, with temporary files left by
// writers that crashed (made here by hand, as such a writer leaves them: unlocked).

#include "util/replacing_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace vexa::util {
namespace {

namespace fs = std::filesystem;

// Bytes are taken as they are, so contents compare exactly. A file that cannot be opened reads as
// "", the same as an empty one, which is why the tests compare with texts that are not empty.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary object: it is flushed and closed when the statement ends, so the next
// call already sees the whole text. Content that was there before is truncated.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Lists one level only and includes names with a leading dot, so a leftover temporary file shows
// up. The set makes the comparison independent of the order in which the folder is read.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(ReplacingFile, TheTargetTakesTheNewContentOnlyAtTheCommit) {
    test::TempDir folder;
    const fs::path target = folder / "out.csv";
    write(target, "old");
    // An unusual mode on purpose: a newly made file would hardly get 0604 by itself, so finding it
    // after the commit shows that the old target's rights were carried over.
    fs::permissions(target, fs::perms(0604));
    ReplacingFile file(target);
    EXPECT_EQ(file.target(), target);
    // The temporary file has to be a sibling of the target, because a rename works only within one
    // file system.
    EXPECT_EQ(file.path().parent_path(), folder.path());
    const std::string temporary = file.path().filename().string();
    EXPECT_TRUE(temporary.starts_with(".out.csv.") && temporary.ends_with(".tmp")) << temporary;
    write(file.path(), "new");
    EXPECT_EQ(read(target), "old");
    file.commit();
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0604));
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"out.csv"});
    // The first commit used up the temporary file, so there is nothing left to put in place and a
    // second one has to throw.
    EXPECT_THROW(file.commit(), fs::filesystem_error);
}

TEST(ReplacingFile, AWriteThatFailsLeavesTheTargetAndNoTemporaryFile) {
    test::TempDir folder;
    const fs::path target = folder / "out.csv";
    write(target, "old");
    // The writer fails after it has put bytes on disk. Its own exception type must come through,
    // and the half-written file must be gone by then.
    EXPECT_THROW(replace_file(target,
                              [](const fs::path& path) {
                                  write(path, "half");
                                  throw std::runtime_error("disk full");
                              }),
                 std::runtime_error);
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"out.csv"});
    // Dropped without a commit, as a failing caller drops it.
    { ReplacingFile dropped(folder / "new.csv"); }
    // The exact set shows two things: the temporary file went with the object, and new.csv never
    // came into being.
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"out.csv"});
}

TEST(ReplacingFile, TheNextReplacementRemovesWhatACrashedWriterLeftAndNothingElse) {
    test::TempDir folder;
    const fs::path target = folder / "out.csv";
    write(target, "old");
    // Left by a writer that is gone, of this target and of another one.
    write(folder / ".out.csv.0123456789abcdef.tmp", "half");
    write(folder / ".other.csv.0123456789abcdef.tmp", "half");
    // Names that only look alike stay.
    for (const char* name : {".out.csv.tmp", ".out.csv.0123456789ABCDEF.tmp", ".out.csv.123.tmp",
                             "out.csv.0123456789abcdef.tmp"}) {
        // Each name breaks the pattern in one place: no hexadecimal part, upper-case digits, three
        // digits instead of sixteen, no leading dot.
        write(folder / name, "mine");
    }
    // Made before the replacement below, so that its temporary file is already there when
    // leftovers are cleared. The crashed writer's file may go at either of the two steps; the test
    // looks only after both.
    ReplacingFile running(target);  // a writer at work: its file is kept
    replace_file(target, [](const fs::path& path) { write(path, "new"); });
    EXPECT_EQ(read(target), "new");
    const std::set<std::string> names = names_in(folder.path());
    EXPECT_EQ(names.count(".out.csv.0123456789abcdef.tmp"), 0U);
    EXPECT_EQ(names.count(".other.csv.0123456789abcdef.tmp"), 1U);
    EXPECT_EQ(names.count(running.path().filename().string()), 1U);
    EXPECT_EQ(names.size(), 7U);  // the target, the other's, four look-alikes, the running one
    // The running writer can still finish after another one has replaced the same target; the
    // later commit wins.
    write(running.path(), "last");
    running.commit();
    EXPECT_EQ(read(target), "last");
}

TEST(ReplacingFile, AFolderSweepRemovesWhatCrashedWritersLeftBelowIt) {
    test::TempDir folder;
    fs::create_directories(folder / "Views" / "deep");
    // The sweep is given a folder and no target, so the name between the dots may be anything; no
    // main_key.txt exists here.
    write(folder / ".main_key.txt.0123456789abcdef.tmp", "half");
    // Two levels down, which only a recursive sweep reaches.
    write(folder / "Views" / "deep" / ".t.xlsx.fedcba9876543210.tmp", "half");
    for (const char* name : {".out.csv.tmp", ".out.csv.0123456789ABCDEF.tmp", "out.csv.tmp",
                             "..0123456789abcdef.tmp", "state.db"}) {
        // "..0123456789abcdef.tmp" has nothing between its first two dots, so it names no target
        // and stays.
        write(folder / name, "mine");
    }
    ReplacingFile running(folder / "Views" / "out.csv");  // a writer at work: its file is kept
    remove_abandoned_temporaries(folder.path());
    EXPECT_EQ(names_in(folder.path()),
              (std::set<std::string>{".out.csv.tmp", ".out.csv.0123456789ABCDEF.tmp", "out.csv.tmp",
                                     "..0123456789abcdef.tmp", "state.db", "Views"}));
    // The leftover is removed, but the folder that held it stays even when it becomes empty.
    EXPECT_TRUE(fs::is_empty(folder / "Views" / "deep"));
    EXPECT_TRUE(fs::exists(running.path()));
    remove_abandoned_temporaries(folder / "missing");  // nothing to sweep, nothing thrown
}

TEST(ReplacingFile, ALinkStandsForTheFileItLeadsTo) {
    test::TempDir folder;
    fs::create_directory(folder / "real");
    write(folder / "real" / "out.csv", "old");
    fs::create_symlink(folder / "real" / "out.csv", folder / "link.csv");
    // Replacing the link's own path would turn it into a plain file and leave the real one old, so
    // the link must be followed first.
    replace_file(folder / "link.csv", [](const fs::path& path) { write(path, "new"); });
    EXPECT_TRUE(fs::is_symlink(folder / "link.csv"));
    EXPECT_EQ(read(folder / "real" / "out.csv"), "new");
    EXPECT_EQ(names_in(folder / "real"), std::set<std::string>{"out.csv"});
}

TEST(ReplacingFile, AFolderThatCannotBeWrittenFailsBeforeAnythingIsWritten) {
    test::TempDir folder;
    EXPECT_THROW(ReplacingFile(folder / "missing" / "out.csv"), fs::filesystem_error);
    // The check for a missing folder has already run at this point; the skip returns from the test
    // and leaves out only the part about rights.
    if (::geteuid() == 0) GTEST_SKIP() << "the rights of files do not bind root";
    write(folder / "locked.csv", "old");
    // Only the file is read-only. Its folder still accepts new names, so a rename over the file
    // would succeed; the refusal has to come from the file's own rights, when the object is made.
    fs::permissions(folder / "locked.csv", fs::perms(0444));
    EXPECT_THROW(ReplacingFile(folder / "locked.csv"), fs::filesystem_error);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"locked.csv"});
}

}  // namespace
}  // namespace vexa::util
