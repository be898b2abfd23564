/*
 * Feeds libxml2's text reader from a C++ source and turns failures on either side into exceptions.
 * An exception from the source waits in source_failure_ and reports gather in issues_; read()
 * checks both after each step. The accessors describe the node that the last read() reached. A
 * Session holds one error scope over many reads, and in_session_ tells read() to open none of its
 * own.
 */
#include "xml/reader.hpp"

#include <new>

#include "xml/detail.hpp"

namespace vexa::xml {

StreamReader::StreamReader(Source source, int extra) : source_(std::move(source)) {
    const int options = detail::parse_options(extra);
    const detail::ErrorScope scope(issues_);
    reader_.reset(xmlReaderForIO(read_source, nullptr, this, nullptr, nullptr, options));
    if (source_failure_) std::rethrow_exception(source_failure_);
    if (!reader_) throw std::bad_alloc();
}

int StreamReader::read_source(void* self, char* buffer, int size) {
    auto* reader = static_cast<StreamReader*>(self);
    // Once the source has failed it is not called again, so the first exception is the one kept.
    if (reader->source_failure_) return -1;
    // Nothing may leave a C callback: the failure waits for read() to rethrow it.
    try {
        return static_cast<int>(reader->source_(buffer, static_cast<std::size_t>(size)));
    } catch (...) {
        reader->source_failure_ = std::current_exception();
        return -1;
    }
}

bool StreamReader::read() {
    if (source_failure_) std::rethrow_exception(source_failure_);
    int result;
    if (in_session_) {
        result = xmlTextReaderRead(reader_.get());
    } else {
        const detail::ErrorScope scope(issues_);
        result = xmlTextReaderRead(reader_.get());
    }
    // Checked before the result, because the -1 from read_source can also make the parse fail, and
    // the caller should get the source's own exception.
    if (source_failure_) std::rethrow_exception(source_failure_);
    // issues_ is not emptied between calls, so an error found once makes later calls throw too.
    if (result < 0 || detail::has_error(issues_)) throw XMLSyntaxError(issues_);
    return result == 1;
}

// A Session opened inside another gets no scope, and its destructor then leaves the flag for the
// outer one to clear.
StreamReader::Session::Session(StreamReader& reader)
    : reader_(reader),
      scope_(reader.in_session_ ? nullptr : std::make_unique<detail::ErrorScope>(reader.issues_)) {
    reader.in_session_ = true;
}

StreamReader::Session::~Session() {
    if (scope_) reader_.in_session_ = false;
}

int StreamReader::node_type() const { return xmlTextReaderNodeType(reader_.get()); }

std::string_view StreamReader::local_name() const {
    return detail::view(xmlTextReaderConstLocalName(reader_.get()));
}

std::string_view StreamReader::namespace_uri() const {
    return detail::view(xmlTextReaderConstNamespaceUri(reader_.get()));
}

int StreamReader::depth() const { return xmlTextReaderDepth(reader_.get()); }

bool StreamReader::is_empty_element() const {
    // libxml2 answers -1 on failure, which counts as false here.
    return xmlTextReaderIsEmptyElement(reader_.get()) == 1;
}

std::string_view StreamReader::value() const {
    switch (node_type()) {
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            return detail::view(xmlTextReaderConstValue(reader_.get()));
        default:
            return {};
    }
}

std::optional<std::string> StreamReader::attribute(std::string_view local_name,
                                                   std::string_view namespace_uri) const {
    // An end tag gives none, even for an element that had the attribute.
    if (node_type() != XML_READER_TYPE_ELEMENT) return std::nullopt;
    const xmlNode* node = xmlTextReaderCurrentNode(reader_.get());
    if (node == nullptr) return std::nullopt;
    return detail::attribute_of(node, local_name, namespace_uri);
}

}  // namespace vexa::xml
