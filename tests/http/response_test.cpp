/*
 * Covers the header list, the response helpers and the gathering of streamed chunks. A chunk
 * source appends to the string it is given and returns true while another call is due, so the last
 * piece may arrive together with false. An exception from a source also ends the stream. pieces()
 * builds such sources and drain() reads them to the end.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "http/headers.hpp"

namespace vexa::http {
namespace {

TEST(Headers, NamesIgnoreCaseAndSetKeepsOneField) {
    Headers headers;
    headers.add("Content-Type", "text/plain");
    headers.add("X-Tag", "a");
    headers.add("x-tag", "b");
    EXPECT_EQ(headers.get("content-type"), "text/plain");
    EXPECT_EQ(headers.get_all("X-TAG"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_FALSE(headers.contains("Accept"));

    headers.set("X-TAG", "c");
    EXPECT_EQ(headers.get_all("x-tag"), (std::vector<std::string_view>{"c"}));
    // Content-Type is field 0 and the first X-Tag was field 1. set() reuses that place and drops
    // the second X-Tag, whereas a new name, like Allow below, goes to the end.
    EXPECT_EQ(headers.fields()[1].second, "c");  // kept the first field's place
    headers.set("Allow", "GET");
    EXPECT_EQ(headers.fields().back(), (Headers::Field{"Allow", "GET"}));

    EXPECT_EQ(headers.erase("CONTENT-type"), 1u);
    EXPECT_EQ(headers.size(), 2u);
}

TEST(Headers, RefusesFieldsThatWouldBreakTheAnswer) {
    // A line break in a value would start a new header line. The last text is given its length
    // because a plain literal would end at the zero byte.
    const std::pair<std::string, std::string> bad[] = {
        {"", "v"},      {"Bad Name", "v"},
        {"Name:", "v"}, {"X", "a\r\nSet-Cookie: x=1"},
        {"X", "a\nb"},  {"X", std::string("a\0b", 3)},
    };
    for (const auto& [name, value] : bad) {
        Headers headers;
        EXPECT_THROW(headers.add(name, value), std::invalid_argument) << name;
        EXPECT_THROW(headers.set(name, value), std::invalid_argument) << name;
        EXPECT_TRUE(headers.empty());
    }
    Headers headers;
    // Bytes beyond ASCII and a tab are accepted in a value.
    headers.add("Content-Disposition", "attachment; filename=\"отчёт.xlsx\"\t");
    EXPECT_EQ(headers.size(), 1u);
}

TEST(Response, HelpersSetTheContentType) {
    EXPECT_EQ(Response::json("{}").headers.get("Content-Type"), "application/json");
    EXPECT_EQ(Response::xml("<a/>").headers.get("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(Response::text("t", 201).headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Response::text("t", 201).status, 201);
    const Response streamed =
        Response::streamed([](std::string&) { return false; }, "application/json");
    EXPECT_TRUE(streamed.stream);
    EXPECT_EQ(streamed.headers.get("Content-Type"), "application/json");
}

// A source that yields the given pieces one per call, appending, and then throws when asked to.
ChunkSource pieces(std::vector<std::string> list, bool throw_at_end = false) {
    // The position is shared between copies of the source and can be advanced from a lambda whose
    // own captures are const.
    auto index = std::make_shared<std::size_t>(0);
    return [list = std::move(list), index, throw_at_end](std::string& out) {
        if (*index == list.size()) {
            if (throw_at_end) throw std::runtime_error("source failed");
            return false;
        }
        out += list[(*index)++];
        // When an error is to follow, the last piece still returns true, so that the reader calls
        // again and meets the throw.
        return *index < list.size() || throw_at_end;
    };
}

std::vector<std::string> drain(ChunkSource& source) {
    std::vector<std::string> chunks;
    bool more = true;
    while (more) {
        // Sources append, so each call needs an empty string for the chunks to stay apart.
        std::string out;
        more = source(out);
        chunks.push_back(out);
    }
    return chunks;
}

TEST(GatherChunks, JoinsSmallPiecesUpToTheSize) {
    // With a size of 4, "ab" and "cd" fill one chunk, "e" and "fgh" the next, and "i" is left
    // over.
    ChunkSource gathered = gather_chunks(pieces({"ab", "cd", "e", "fgh", "i"}), 4);
    EXPECT_EQ(drain(gathered), (std::vector<std::string>{"abcd", "efgh", "i"}));

    // A piece longer than the size is passed on whole, not split.
    ChunkSource big = gather_chunks(pieces({"123456", "7"}), 4);
    EXPECT_EQ(drain(big), (std::vector<std::string>{"123456", "7"}));
}

TEST(GatherChunks, HandsOutWhatCameBeforeAnErrorThenThrows) {
    // The error is held back for one call: first "abc" with true, then the throw. With nothing
    // gathered, as below, the first call throws.
    ChunkSource gathered = gather_chunks(pieces({"ab", "c"}, true), 100);
    std::string out;
    EXPECT_TRUE(gathered(out));
    EXPECT_EQ(out, "abc");
    out.clear();
    EXPECT_THROW(gathered(out), std::runtime_error);

    ChunkSource failing = gather_chunks(pieces({}, true), 100);
    EXPECT_THROW(failing(out), std::runtime_error);
}

}  // namespace
}  // namespace vexa::http
