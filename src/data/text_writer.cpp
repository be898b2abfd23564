#include "data/text_writer.hpp"

#include <utility>

#include "util/json_writer.hpp"
#include "util/output_file.hpp"

namespace vexa::data {

TextWriter::TextWriter(BatchStream& stream, TextFormat format, WriterHooks hooks)
    : stream_(stream), format_(std::move(format)), hooks_(std::move(hooks)) {}

bool TextWriter::next(std::string& out, std::size_t chunk) {
    if (state_ == State::done) return false;
    // Counted from what `out` held before, so that a caller gathering pieces gets more each time.
    const std::size_t target = out.size() + chunk;
    produce([&](std::string_view bytes) { out += bytes; }, [&] { return out.size() < target; });
    return state_ != State::done;
}

bool TextWriter::write_file(const std::filesystem::path& path) {
    util::OutputFile file(path);
    // Each text goes to the file as it is, without a copy into a chunk first. What was written
    // before a failure stays in the file.
    produce([&](std::string_view bytes) { file.write(bytes); }, [] { return true; });
    file.close();
    return true;
}

void TextWriter::produce(const std::function<void(std::string_view)>& emit,
                         const std::function<bool()>& wanted) {
    if (state_ == State::done) return;
    try {
        if (state_ == State::start) {
            // A copy: the heads are made while the first batch is read, which may change what a
            // frame stream's schema() refers to.
            const Schema schema = stream_.schema();
            pieces_.emplace(stream_, format_.road, format_.rows, hooks_.helpers, hooks_.on_batch);
            pieces_->read_ahead();
            std::string head = hooks_.head ? hooks_.head(schema) : std::string();
            if (format_.head) head += format_.head(schema);
            emit(head);
            state_ = State::rows;
        }
        while (wanted()) {
            std::string_view text;
            if (!pieces_->next(text)) {
                pieces_.reset();
                emit(format_.footer);
                if (hooks_.footer) emit(hooks_.footer());
                state_ = State::done;
                return;
            }
            if (text.empty()) continue;
            if (wrote_row_) emit(format_.separator);
            emit(text);
            wrote_row_ = true;
        }
    } catch (...) {
        state_ = State::done;
        pieces_.reset();
        throw;
    }
}

std::unique_ptr<ResultWriter> make_json_array_writer(BatchStream& stream, Road road, JsonRows rows,
                                                     WriterHooks hooks) {
    // Written straight into the piece's text, whose buffer the piece keeps from one use to the
    // next: a buffer kept by each thread instead stayed with every thread of the service after a
    // load, and had to be copied.
    auto pieces = [rows](const RowPlan& plan, std::size_t begin, std::size_t end,
                         std::string& text) {
        auto writer = util::JsonWriter::appending_to(std::move(text));
        (plan.*rows)(writer, begin, end);
        text = writer.take();
    };
    return std::make_unique<TextWriter>(
        stream,
        TextFormat{.content_type = "application/json",
                   .road = road,
                   .rows = pieces,
                   .separator = ",",
                   .head = [](const Schema&) { return std::string("["); },
                   .footer = "]"},
        std::move(hooks));
}

std::unique_ptr<ResultWriter> make_json_rows_writer(BatchStream& stream, WriterHooks hooks) {
    return make_json_array_writer(stream, Road::rows, &RowPlan::write_json, std::move(hooks));
}

}  // namespace vexa::data
