#include "xml/push_reader.hpp"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <new>

#include "xml/detail.hpp"
#include "xml/scanner.hpp"

namespace vexa::xml {

namespace {

constexpr std::size_t k_piece = 64 << 10;
// Open elements around the deepest one libxml2 reads (xml/document.hpp).
constexpr int k_max_depth = 257;

std::string_view view(const xmlChar* text, int size) {
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

}  // namespace

// The C side of the reader: libxml2 calls these with the reader as its user data. Nothing may
// leave them; a failure stops the parser and waits for feed() to rethrow it. An issue of level
// ERROR met since the last event stops the events there, as StreamReader stops at it.
struct PushReader::Callbacks {
    static PushReader& self(void* context) { return *static_cast<PushReader*>(context); }

    static bool may_call(PushReader& reader) {
        if (reader.failure_ || reader.stopped_) return false;
        if (!reader.has_new_error()) return true;
        reader.fail(std::make_exception_ptr(XMLSyntaxError(reader.issues_)));
        return false;
    }

    template <class F>
    static void call(PushReader& reader, F&& f) {
        if (!may_call(reader)) return;
        try {
            f();
        } catch (...) {
            reader.fail(std::current_exception());
        }
    }

    static void start(void* context, const xmlChar* local_name, const xmlChar*, const xmlChar* uri,
                      int, const xmlChar**, int count, int, const xmlChar** attributes) {
        PushReader& reader = self(context);
        // libxml2's push parser does not hold documents to its nesting limit; the other
        // readers' limit and issue hold here too.
        if (++reader.depth_ > k_max_depth && !reader.failure_) {
            const xmlParserCtxtPtr parser = reader.context_.get();
            reader.issues_.push_back(Issue{.level = k_level_fatal,
                                           .domain = XML_FROM_PARSER,
                                           .code = XML_ERR_INTERNAL_ERROR,
                                           .line = xmlSAX2GetLineNumber(parser),
                                           .column = xmlSAX2GetColumnNumber(parser),
                                           .message = "Excessive depth in document: 256 use "
                                                      "XML_PARSE_HUGE option"});
            reader.issues_checked_ = reader.issues_.size();
            reader.fail(std::make_exception_ptr(XMLSyntaxError(reader.issues_)));
            return;
        }
        if (reader.skip_elements_ > 0) {
            --reader.skip_elements_;
            return;
        }
        call(reader, [&] {
            reader.attributes_.clear();
            reader.decoded_.clear();
            // Without entity substitution libxml2 writes the character & of a value as "&#38;"
            // (for a later tree builder to decode); every other reference comes decoded. The
            // decoded values go into one buffer, sized first so that no view moves.
            std::size_t room = 0;
            for (int i = 0; i < count; ++i) {
                const xmlChar* const* a = attributes + 5 * i;
                if (std::find(a[3], a[4], '&') != a[4])
                    room += static_cast<std::size_t>(a[4] - a[3]);
            }
            reader.decoded_.reserve(room);
            for (int i = 0; i < count; ++i) {
                const xmlChar* const* a = attributes + 5 * i;
                std::string_view value = view(a[3], static_cast<int>(a[4] - a[3]));
                if (value.find('&') != std::string_view::npos) {
                    const std::size_t begin = reader.decoded_.size();
                    for (std::size_t at = 0; at < value.size();) {
                        if (value.compare(at, 5, "&#38;") == 0) {
                            reader.decoded_ += '&';
                            at += 5;
                        } else {
                            reader.decoded_ += value[at++];
                        }
                    }
                    value = std::string_view(reader.decoded_).substr(begin);
                }
                reader.attributes_.push_back({detail::view(a[0]), detail::view(a[2]), value});
            }
            reader.handler_.start_element(detail::view(local_name), detail::view(uri),
                                          reader.attributes_);
        });
    }

    static void end(void* context, const xmlChar* local_name, const xmlChar*, const xmlChar* uri) {
        PushReader& reader = self(context);
        --reader.depth_;
        if (reader.skip_elements_ > 0) {
            --reader.skip_elements_;
            return;
        }
        call(reader,
             [&] { reader.handler_.end_element(detail::view(local_name), detail::view(uri)); });
    }

    static void text(void* context, const xmlChar* text, int size) {
        PushReader& reader = self(context);
        std::string_view piece = view(text, size);
        if (reader.skip_elements_ > 0) return;
        if (reader.skip_text_ > 0) {
            const std::size_t seen = std::min(reader.skip_text_, piece.size());
            reader.skip_text_ -= seen;
            piece.remove_prefix(seen);
            if (piece.empty()) return;
        }
        call(reader, [&] { reader.handler_.text(piece); });
    }
};

PushReader::PushReader(Source source, EventHandler& handler, std::function<Source()> reopen)
    : source_(std::move(source)), handler_(handler), reopen_(std::move(reopen)), buffer_(k_piece) {
    (void)detail::parse_options(0);  // prepares libxml2
    if (reopen_) scanner_ = std::make_unique<detail::Scanner>(handler_, stopped_);
}

PushReader::~PushReader() {
    // libxml2 makes a document of its own to hold the declarations of a document type in SAX
    // mode, which its parser context does not free.
    if (context_ && context_.get()->myDoc != nullptr) {
        xmlFreeDoc(context_.get()->myDoc);
        context_.get()->myDoc = nullptr;
    }
}

void PushReader::start(std::size_t got) {
    // Only what the parser needs is set: no callback declares, looks up or resolves entities,
    // and none builds a document, so nothing of a document type declaration is ever used.
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = Callbacks::start;
    sax.endElementNs = Callbacks::end;
    sax.characters = Callbacks::text;
    sax.ignorableWhitespace = Callbacks::text;
    sax.cdataBlock = Callbacks::text;
    // The first bytes tell the parser the document's encoding.
    context_.reset(
        xmlCreatePushParserCtxt(&sax, this, buffer_.data(), static_cast<int>(got), nullptr));
    if (!context_) throw std::bad_alloc();
    xmlCtxtUseOptions(context_.get(), detail::parse_options(0));
}

bool PushReader::feed_scanner() {
    std::size_t got = 0;
    detail::Scanner::Result result;
    try {
        got = source_(buffer_.data(), buffer_.size());
        result = scanner_->scan(std::string_view(buffer_.data(), got), got == 0);
    } catch (...) {
        fail(std::current_exception());
        throw;
    }
    if (stopped_) return false;
    if (result == detail::Scanner::Result::more) return true;
    if (result == detail::Scanner::Result::done) {
        ended_ = true;
        return false;
    }
    // Something the fast road does not read: libxml2 reads the document from its start.
    skip_elements_ = scanner_->element_events();
    skip_text_ = scanner_->text_bytes();
    scanner_.reset();
    try {
        source_ = reopen_();
    } catch (...) {
        fail(std::current_exception());
        throw;
    }
    return true;
}

bool PushReader::feed() {
    if (failure_) std::rethrow_exception(failure_);
    if (ended_ || stopped_) return false;
    if (scanner_) return feed_scanner();
    std::size_t got = 0;
    try {
        // The parser learns the encoding from the first four bytes it is given.
        const std::size_t wanted = context_ ? 1 : 4;
        for (std::size_t n = 1; got < wanted && n != 0; got += n)
            n = source_(buffer_.data() + got, buffer_.size() - got);
    } catch (...) {
        fail(std::current_exception());
        throw;
    }
    const int terminate = got == 0 ? 1 : 0;
    {
        const detail::ErrorScope scope(issues_);
        if (!context_) {
            start(got);
            xmlParseChunk(context_.get(), nullptr, 0, terminate);
        } else {
            xmlParseChunk(context_.get(), buffer_.data(), static_cast<int>(got), terminate);
        }
    }
    if (!failure_ && !stopped_ && has_new_error())
        fail(std::make_exception_ptr(XMLSyntaxError(issues_)));
    if (failure_) std::rethrow_exception(failure_);
    if (stopped_) return false;
    if (terminate != 0) ended_ = true;
    return !ended_;
}

void PushReader::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (context_) xmlStopParser(context_.get());
}

bool PushReader::has_new_error() {
    if (issues_.size() == issues_checked_) return false;
    const bool error = std::any_of(issues_.begin() + static_cast<std::ptrdiff_t>(issues_checked_),
                                   issues_.end(), [](const Issue& i) { return i.is_error(); });
    issues_checked_ = issues_.size();
    return error;
}

void PushReader::fail(std::exception_ptr failure) {
    if (!failure_) failure_ = std::move(failure);
    if (context_) xmlStopParser(context_.get());
}

}  // namespace vexa::xml
