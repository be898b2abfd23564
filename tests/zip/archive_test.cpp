// Zip archives as the workbook readers read them: entries by exact name, streamed in pieces (also
// into the XML reader), caps on what entries unpack to whatever the directory claims, and clear
// errors for files that are no archive or are damaged. The archives are made here with libzip
// and damaged byte by byte.

#include "zip/archive.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/c_handle.hpp"
#include "xml/reader.hpp"

namespace {

using vexa::zip::Archive;
using vexa::zip::BadZipFile;
using vexa::zip::Limits;

// One entry for write_zip to pack. libzip reads `bytes` in place, so the strings must stay alive
// and unchanged until the archive is closed.
struct Entry {
    std::string name;
    std::string bytes;
    // When false the bytes are stored as they are, so a test can find and change their text in the
    // finished file.
    bool deflate = true;
};

// Packs the entries in the given order, replacing a file already at `path`, which lets one test
// write several archives in turn. A failed ASSERT leaves only this helper, not the test that
// called it.
void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
    int error = 0;
    // The handle discards the archive if an ASSERT returns early, so nothing half made is written.
    // On success release() hands it to zip_close instead, which keeps it from being freed twice.
    vexa::util::CHandle<zip_t*, zip_discard> archive(
        zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    ASSERT_TRUE(archive) << error;
    for (const Entry& entry : entries) {
        // The final 0 leaves the buffer with its owner: libzip neither copies nor frees it, and
        // reads it only when the archive is closed.
        zip_source_t* source =
            zip_source_buffer(archive.get(), entry.bytes.data(), entry.bytes.size(), 0);
        ASSERT_NE(source, nullptr);
        const zip_int64_t index =
            zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0);
        zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                 entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // zip_close writes the archive and frees it.
    ASSERT_EQ(zip_close(archive.release()), 0);
}

// Binary mode matters here, as the patched offsets and checksums need the exact bytes.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the file
// can be opened again at once.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Rewrites the unpacked size that the local header and the central directory claim for the
// archive's one entry.
void claim_size(const std::filesystem::path& path, std::uint32_t size) {
    std::string bytes = read_bytes(path);
    // Overwrites four bytes at `offset` from the first occurrence of the signature. With more than
    // one entry only the first header of each kind would change.
    const auto patch = [&](std::string_view signature, std::size_t offset) {
        const std::size_t at = bytes.find(signature);
        ASSERT_NE(at, std::string::npos);
        std::memcpy(bytes.data() + at + offset, &size, sizeof size);  // little-endian here
    };
    // In a local header the unpacked size follows the signature (4 bytes), five 2-byte fields, the
    // checksum (4) and the packed size (4): 4 + 10 + 4 + 4 = 22.
    patch("PK\x03\x04", 22);
    // The central directory has one more 2-byte field near its start, which moves the size to 24.
    patch("PK\x01\x02", 24);
    write_bytes(path, bytes);
}

// The fixed seed gives the same bytes on every run, and the same start for every size. Such data
// hardly deflates, so an entry made of it stays about as large packed as unpacked and keeps well
// clear of the ratio caps.
std::string random_bytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Reads the entry in pieces of `piece` bytes, counting what came out before a failure.
std::string read_all(Archive& archive, const std::string& name, std::size_t piece = 1000) {
    // A read of 0 bytes is the end of the entry. Failures arrive as exceptions from open() or
    // read(), and the text gathered so far is then dropped.
    vexa::zip::EntryStream entry = archive.open(name);
    std::string out;
    std::string buffer(piece, '\0');
    while (const std::size_t n = entry.read(buffer.data(), buffer.size())) out.append(buffer, 0, n);
    return out;
}

// Runs the call and gives the message of the `Error` it throws. An exception of another type is
// not caught and fails the test, so the type is checked along with the text.
template <class Error>
std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    // Differs from the messages expected below, so a call that wrongly succeeds shows up in the
    // comparison.
    return "(no error)";
}

class ZipArchive : public testing::Test {
  protected:
    // Declared before `path`, which is built from it: members are initialized in the order of
    // their declaration.
    vexa::test::TempDir dir;
    std::filesystem::path path = dir / "book.xlsx";
};

// Covers both packing methods in one archive, since the workbook entry is stored and the other two
// are deflated.
TEST_F(ZipArchive, ReadsEntriesByExactNameInPieces) {
    // Larger than four pieces of 64 KiB (262,144 bytes), so reading it has to take at least five.
    const std::string sheet = random_bytes(300'000);
    write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                     {"xl/workbook.xml", "<workbook>\xD0\x94</workbook>", false},
                     {"xl/worksheets/sheet1.xml", sheet}});
    Archive archive(path);
    EXPECT_EQ(archive.names(), (std::vector<std::string>{"[Content_Types].xml", "xl/workbook.xml",
                                                         "xl/worksheets/sheet1.xml"}));
    EXPECT_EQ(archive.read("xl/workbook.xml", 1000), "<workbook>\xD0\x94</workbook>");
    // 333 does not divide the size: 900 full pieces make 299,700 bytes and the last read brings
    // the remaining 300.
    EXPECT_EQ(read_all(archive, "xl/worksheets/sheet1.xml", 333), sheet);
    EXPECT_EQ(archive.find("xl/worksheets/sheet1.xml")->size, sheet.size());
    // Names are matched with their case.
    EXPECT_EQ(archive.find("XL/workbook.xml"), std::nullopt);
    // The name is 15 characters, a NUL and an x, 17 in all. A lookup that took it as a C string
    // would stop at the NUL and wrongly find the workbook.
    EXPECT_EQ(archive.find(std::string("xl/workbook.xml\0x", 17)), std::nullopt);

    std::vector<std::size_t> pieces;
    std::string joined;
    // The stream is a temporary that lives until the end of this statement, so the whole entry is
    // read within it.
    archive.open("xl/worksheets/sheet1.xml").read_to([&](std::string_view piece) {
        pieces.push_back(piece.size());
        joined.append(piece);
    });
    EXPECT_EQ(joined, sheet);
    EXPECT_GT(pieces.size(), 1u);
    for (const std::size_t size : pieces) EXPECT_LE(size, 64u * 1024);

    // The outer double quotes are part of the message, as in the text of a Python KeyError.
    EXPECT_EQ(error_text<vexa::util::KeyError>([&] { (void)archive.open("xl/styles.xml"); }),
              "\"There is no item named 'xl/styles.xml' in the archive\"");
    // The limit of 100 belongs to this one call; the same entry was read in full above.
    EXPECT_EQ(error_text<BadZipFile>([&] { (void)archive.read("xl/worksheets/sheet1.xml", 100); }),
              "The entry 'xl/worksheets/sheet1.xml' of the zip archive is larger than the 100 "
              "bytes allowed for it");
}

// The sheet is more than 640,000 characters long, as each of the 20,000 rows takes at least 32, so
// the XML reader has to pull it through the callback while it parses.
TEST_F(ZipArchive, AnEntryStreamsIntoTheXmlReader) {
    std::string sheet = "<worksheet><sheetData>";
    for (int r = 1; r <= 20'000; ++r) {
        sheet += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r * 3) +
                 "</v></c></row>";
    }
    sheet += "</sheetData></worksheet>";
    write_zip(path, {{"xl/worksheets/sheet1.xml", sheet}});
    Archive archive(path);
    vexa::zip::EntryStream entry = archive.open("xl/worksheets/sheet1.xml");
    // The callback captures `entry` by reference, so the stream must outlive the reader. A result
    // of 0 tells the reader that the input has ended.
    vexa::xml::StreamReader reader(
        [&](char* buffer, std::size_t size) { return entry.read(buffer, size); });
    int rows = 0;
    std::string last;
    while (reader.read()) {
        // The end tag is reported as a node of another type, so each row is counted once.
        if (reader.node_type() == XML_READER_TYPE_ELEMENT && reader.local_name() == "row") ++rows;
        // Overwritten by each text node, so what remains is the value of the last row, 20,000 * 3.
        if (reader.node_type() == XML_READER_TYPE_TEXT) last = reader.value();
    }
    EXPECT_EQ(rows, 20'000);
    EXPECT_EQ(last, "60000");
}

TEST_F(ZipArchive, ClaimsOverACapAreRefusedBeforeUnpacking) {
    Limits limits;
    limits.max_entry_size = 1 << 20;
    limits.ratio_floor = 1 << 20;
    limits.max_ratio = 50;
    write_zip(path, {{"big.bin", random_bytes((1 << 20) + 1)},
                     {"zeros.bin", std::string(4 << 20, '\0')},
                     {"small.bin", random_bytes(1000)}});
    // With the entry cap raised to 8 MiB, the 4 MiB of zeros can only be refused for their ratio:
    // they pass the 1 MiB floor and deflate far better than 50 to 1. big.bin passes the floor too,
    // but its random bytes stay near 1 to 1, so it is read in full.
    limits.max_entry_size = 8 << 20;
    {
        Archive archive(path, limits);
        EXPECT_EQ(error_text<BadZipFile>([&] { (void)archive.open("zeros.bin"); }),
                  "The entry 'zeros.bin' of the zip archive claims more than the ratio allowed to "
                  "its packed size");
        EXPECT_EQ(read_all(archive, "big.bin").size(), (1u << 20) + 1);
    }
    // Now big.bin claims 1,048,577 bytes, one more than the cap, and is refused in open(), before
    // any read. small.bin shows that the refusal concerns the one entry and not the archive.
    limits.max_entry_size = 1 << 20;
    Archive archive(path, limits);
    EXPECT_EQ(error_text<BadZipFile>([&] { (void)archive.open("big.bin"); }),
              "The entry 'big.bin' of the zip archive claims more bytes than one entry may unpack "
              "to");
    EXPECT_EQ(read_all(archive, "small.bin").size(), 1000u);
}

TEST_F(ZipArchive, CapsHoldForWhatIsUnpackedWhateverTheDirectoryClaims) {
    // A bomb's directory claims a harmless size; the bytes that come out are counted.
    write_zip(path, {{"bomb.xml", std::string(8 << 20, 'a')}});
    // A claim of 100 bytes gets past the checks made on opening, so the errors below have to come
    // from counting during the reads.
    claim_size(path, 100);
    Limits entry_cap;
    entry_cap.max_entry_size = 1 << 20;
    // Deflate cannot reach this ratio (its limit is about 1032 to 1), so the entry cap is the one
    // that is hit.
    entry_cap.max_ratio = 100'000;
    Limits ratio_cap;
    ratio_cap.ratio_floor = 1 << 20;
    ratio_cap.max_ratio = 100;
    const struct {
        Limits limits;
        const char* message;
    } cases[] = {
        {entry_cap,
         "The entry 'bomb.xml' of the zip archive unpacks to more than the bytes "
         "allowed for one entry"},
        {ratio_cap,
         "The entry 'bomb.xml' of the zip archive unpacks to more than the ratio "
         "allowed to its packed size"},
    };
    for (const auto& c : cases) {
        Archive archive(path, c.limits);
        // Opened outside error_text, so a refusal already at this point would fail the test.
        vexa::zip::EntryStream entry = archive.open("bomb.xml");
        // Kept outside the callback so that the count survives the exception.
        std::size_t unpacked = 0;
        std::string buffer(64 * 1024, '\0');
        const std::string message = error_text<BadZipFile>([&] {
            while (const std::size_t n = entry.read(buffer.data(), buffer.size())) unpacked += n;
        });
        EXPECT_EQ(message, c.message);
        EXPECT_LE(unpacked, (2u << 20));  // stopped near the cap, far from the 8 MiB inside
        EXPECT_THROW(entry.read(buffer.data(), buffer.size()), BadZipFile);  // and stays stopped
    }

    // Entries that each fit may not together pass the archive's total.
    write_zip(path, {{"a.bin", random_bytes(600'000)}, {"b.bin", random_bytes(600'000)}});
    Limits total;
    // Each entry fits, but 600,000 + 600,000 is over 1,000,000. The archive object carries the sum
    // from one entry to the next, which is why both are read through the same one.
    total.max_total_size = 1'000'000;
    Archive archive(path, total);
    EXPECT_EQ(read_all(archive, "a.bin").size(), 600'000u);
    EXPECT_EQ(error_text<BadZipFile>([&] { (void)read_all(archive, "b.bin"); }),
              "The entry 'b.bin' of the zip archive takes the archive past the bytes allowed for "
              "all its entries");
}

TEST_F(ZipArchive, FilesThatAreNoArchiveOrDamagedAreClearErrors) {
    // Replaces the file and only constructs the archive, so the message comes from opening it and
    // not from reading an entry.
    const auto open_error = [&](const std::string& bytes) {
        write_bytes(path, bytes);
        return error_text<BadZipFile>([&] { Archive archive(path); });
    };
    EXPECT_EQ(open_error("a,b\n1,2\n"), "File is not a zip file");
    EXPECT_EQ(open_error(""), "File is not a zip file");
    write_zip(path, {{"a.xml", random_bytes(50'000)}, {"b.xml", random_bytes(50'000)}});
    const std::string whole = read_bytes(path);
    // The central directory is at the end of a zip file, so cutting off the second half removes it
    // although the first local header is intact.
    EXPECT_EQ(open_error(whole.substr(0, whole.size() / 2)), "File is not a zip file");

    // A missing file is told apart from a bad one by its own exception type.
    EXPECT_EQ(
        error_text<vexa::util::FileNotFoundError>([&] { Archive archive(dir / "none.xlsx"); }),
        "[Errno 2] No such file or directory: '" + (dir / "none.xlsx").string() + "'");

    // A changed byte in a stored entry fails its checksum at the end of the entry.
    write_zip(path, {{"a.txt", "hello, workbook", false}});
    std::string stored = read_bytes(path);
    // The length stays the same and a stored entry has nothing to inflate, so only the checksum
    // can reveal the change.
    stored[stored.find("workbook")] = 'W';
    write_bytes(path, stored);
    {
        Archive archive(path);
        EXPECT_EQ(error_text<BadZipFile>([&] { (void)read_all(archive, "a.txt"); }),
                  "Bad CRC-32 for file 'a.txt'");
    }

    // Compressed data that does not inflate.
    write_zip(path, {{"a.xml", std::string(100'000, 'x') + random_bytes(1000)}});
    std::string deflated = read_bytes(path);
    // The first occurrence of the name is in the local header, so adding its five characters gives
    // the position just after it, ahead of the packed data.
    const std::size_t data = deflated.find("a.xml") + 5;
    // A deflate block whose type bits are both set is invalid, so a block header read from these
    // bytes cannot be decoded.
    for (std::size_t i = data; i < data + 40; ++i) deflated[i] = static_cast<char>(0xFF);
    write_bytes(path, deflated);
    Archive archive(path);
    const std::string damaged = error_text<BadZipFile>([&] { (void)read_all(archive, "a.xml"); });
    // Either message will do, since it depends on where the damage is noticed: in the inflating or
    // in the checksum.
    EXPECT_TRUE(damaged.starts_with("The entry 'a.xml' of the zip archive is damaged: ") ||
                damaged == "Bad CRC-32 for file 'a.xml'")
        << damaged;
}

}  // namespace
