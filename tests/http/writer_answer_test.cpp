// A result writer as a chunked answer: its content type, its bytes piece by piece, a failure
// that comes after the bytes made before it, the writer released with the answer, and writers
// that cannot hand out pieces refused.

#include "http/writer_answer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/result_writer.hpp"

namespace vexa::http {
namespace {

// Hands out the given pieces one per call, then throws when `fail` is set; counts its end.
class PieceWriter final : public data::ResultWriter {
  public:
    PieceWriter(std::vector<std::string> pieces, bool fail, int& gone)
        : pieces_(std::move(pieces)), fail_(fail), gone_(gone) {}
    ~PieceWriter() override { ++gone_; }
    std::string_view content_type() const override { return "text/xml; charset=utf-8"; }
    bool next(std::string& out, std::size_t) override {
        if (index_ < pieces_.size()) out += pieces_[index_++];
        if (index_ < pieces_.size()) return true;
        if (fail_) throw std::runtime_error("the source went away");
        return false;
    }

  private:
    std::vector<std::string> pieces_;
    std::size_t index_ = 0;
    bool fail_;
    int& gone_;
};

// Pulls the answer until it ends or throws; the pieces it got.
std::vector<std::string> drain(Response& response, bool& threw) {
    std::vector<std::string> pieces;
    threw = false;
    try {
        for (bool more = true; more;) {
            std::string out;
            more = response.stream(out);
            pieces.push_back(out);
        }
    } catch (const std::runtime_error&) {
        threw = true;
    }
    return pieces;
}

TEST(WriterAnswer, StreamsTheWritersBytesWithItsContentType) {
    int gone = 0;
    Response response = writer_answer(
        std::make_unique<PieceWriter>(std::vector<std::string>{"<a>", "</a>"}, false, gone), 201);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/xml; charset=utf-8");
    bool threw = false;
    EXPECT_EQ(drain(response, threw), (std::vector<std::string>{"<a>", "</a>"}));
    EXPECT_FALSE(threw);
    EXPECT_EQ(gone, 0);
    response.stream = nullptr;
    EXPECT_EQ(gone, 1) << "the writer goes with the answer";
}

TEST(WriterAnswer, AFailureComesAfterTheBytesBeforeIt) {
    int gone = 0;
    Response response = writer_answer(
        std::make_unique<PieceWriter>(std::vector<std::string>{"<a>", "<b>"}, true, gone));
    bool threw = false;
    EXPECT_EQ(drain(response, threw), (std::vector<std::string>{"<a>", "<b>"}));
    EXPECT_TRUE(threw);
}

TEST(WriterAnswer, AWriterOfWholeFilesIsNoAnswer) {
    class FileOnly final : public data::ResultWriter {
      public:
        std::string_view content_type() const override { return "application/octet-stream"; }
        bool streams() const override { return false; }
    };
    EXPECT_THROW((void)writer_answer(std::make_unique<FileOnly>()), std::invalid_argument);
    EXPECT_THROW((void)writer_answer(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace vexa::http
