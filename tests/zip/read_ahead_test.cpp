// Entries unpacked ahead on a thread of their own: the bytes are those of the entry whatever
// sizes the reader asks for, while other entries of the same archive are read meanwhile; a
// damaged entry fails at its place and from then on; a reader that goes early stops the thread.

#include "zip/read_ahead.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/c_handle.hpp"

namespace {

using vexa::zip::Archive;
using vexa::zip::BadZipFile;
using vexa::zip::ReadAhead;

// Makes letters that are the same on every run but differ by seed, so bytes of one entry turning
// up in another would be seen.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned state = seed;
    for (char& c : out) {
        state = state * 1103515245u + 12345u;
        // Takes the upper bits of the state, because the low bits of such a generator repeat after
        // short periods.
        c = static_cast<char>('a' + (state >> 16) % 26);
    }
    return out;
}

// One packing method serves all entries. libzip reads the strings in place when the archive is
// closed, so they must live until this returns.
void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries, bool deflate) {
    int error = 0;
    vexa::util::CHandle<zip_t*, zip_discard> archive(
        zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    ASSERT_TRUE(archive) << error;
    for (const auto& [name, bytes] : entries) {
        zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
        ASSERT_NE(source, nullptr);
        const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, 0);
        ASSERT_GE(index, 0);
        zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                 deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(archive.release()), 0);
}

std::string read_all(ReadAhead& stream, std::size_t piece) {
    std::string out;
    std::string buffer(piece, '\0');
    while (const std::size_t n = stream.read(buffer.data(), buffer.size()))
        out.append(buffer, 0, n);
    // Reading again after the end must give 0 once more, and neither block nor fail.
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), 0u);
    return out;
}

TEST(ZipReadAhead, HandsOutTheEntryWhileTheArchiveIsUsedOnOtherThreads) {
    const vexa::test::TempDir dir;
    const std::string big = pattern(3 << 20, 1), other = pattern(1 << 20, 2);
    write_zip(dir / "a.zip", {{"big", big}, {"other", other}, {"empty", ""}}, true);
    Archive archive(dir / "a.zip");
    // The smallest size does not divide the 3 MiB entry (728 bytes are left over), while the
    // largest takes it in 1 MiB steps.
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 20}) {
        // The stream is handed over to the reader, which unpacks on its own thread while three
        // more threads and this one use the archive.
        ReadAhead ahead(archive.open("big"));
        std::vector<std::thread> others;
        // Sized before the threads start, since each holds a reference to its string and growing
        // the vector would move them.
        std::vector<std::string> seen(3);
        for (std::string& text : seen)
            others.emplace_back([&archive, &text] { text = archive.read("other", 2 << 20); });
        EXPECT_EQ(read_all(ahead, piece), big) << piece;
        // Joined before the texts are compared, so no thread is still writing, and because
        // destroying a joinable std::thread ends the program.
        for (std::thread& thread : others) thread.join();
        for (const std::string& text : seen) EXPECT_EQ(text, other);
    }
    ReadAhead empty(archive.open("empty"));
    EXPECT_EQ(read_all(empty, 10), "");
    // Going before the end stops the unpacking.
    for (int i = 0; i < 20; ++i) {
        ReadAhead early(archive.open("big"));
        char byte = 0;
        // Even rounds leave after one byte and odd ones without any read, so the destructor is
        // tried both with and without a read before it.
        if (i % 2 == 0) {
            EXPECT_EQ(early.read(&byte, 1), 1u);
            EXPECT_EQ(byte, big[0]);
        }
    }
}

TEST(ZipReadAhead, ADamagedEntryFailsAtItsPlaceAndAfter) {
    const vexa::test::TempDir dir;
    const std::string bytes = pattern(1 << 20, 3);
    // Stored, not deflated, so the text can be found in the file and a changed letter alters the
    // checksum alone.
    write_zip(dir / "d.zip", {{"d", bytes}}, false);
    std::string file;
    {
        std::ifstream in(dir / "d.zip", std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t at = file.find(bytes.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    // Swaps in a different letter whichever one is there, so the byte is sure to change.
    file[at + 500000] = file[at + 500000] == 'a' ? 'b' : 'a';
    std::ofstream(dir / "d.zip", std::ios::binary) << file;

    Archive archive(dir / "d.zip");
    ReadAhead ahead(archive.open("d"));
    std::string got;
    std::string buffer(4096, '\0');
    try {
        while (const std::size_t n = ahead.read(buffer.data(), buffer.size()))
            got.append(buffer, 0, n);
        ADD_FAILURE() << "the damage went unseen";
    } catch (const BadZipFile& error) {
        EXPECT_NE(std::string(error.what()).find("CRC"), std::string::npos) << error.what();
    }
    // 1 MiB is 256 buffers of 4096, so each read before the failure filled its buffer, and the
    // error came in place of a short piece.
    EXPECT_EQ(got.size() % buffer.size(), 0u);
    EXPECT_LE(got.size(), bytes.size());
    // The failure is kept: a later read throws again rather than reporting the end of the entry.
    EXPECT_THROW(ahead.read(buffer.data(), buffer.size()), BadZipFile);
}

}  // namespace
