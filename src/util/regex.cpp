// Compiles a pattern once in the constructor, then runs that code on each search, turning PCRE2
// error codes into exceptions whose text starts with the pattern. The width macro must come before
// pcre2.h, which maps its generic names to the 8-bit functions from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>

#include <new>

#include "util/c_handle.hpp"

namespace vexa::util {

namespace {

using MatchData = CHandle<pcre2_match_data*, pcre2_match_data_free>;
using MatchContext = CHandle<pcre2_match_context*, pcre2_match_context_free>;

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    // A negative length means an unknown code or a message too long for the buffer.
    return length < 0 ? "error " + std::to_string(code)
                      : std::string(reinterpret_cast<const char*>(buffer),
                                    static_cast<std::size_t>(length));
}

}  // namespace

struct Regex::Compiled {
    CHandle<pcre2_code*, pcre2_code_free> code;
};

Regex::Regex(std::string_view pattern)
    : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // With PCRE2_MATCH_INVALID_UTF, malformed bytes in a subject cannot match but raise no error;
    // a malformed pattern still fails here.
    compiled_->code.reset(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    if (!compiled_->code) {
        throw RegexError(pattern_ + ": " + error_text(error) + " at offset " +
                         std::to_string(offset));
    }
}

// Defaulted here because unique_ptr needs the complete Compiled to delete it. A moved-from Regex
// holds null and must not be searched.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
    const MatchData data(pcre2_match_data_create_from_pattern(compiled_->code.get(), nullptr));
    const MatchContext context(pcre2_match_context_create(nullptr));
    if (!data || !context) throw std::bad_alloc();
    pcre2_set_match_limit(context.get(), k_match_limit);
    pcre2_set_depth_limit(context.get(), k_match_limit);
    const int result =
        pcre2_match(compiled_->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                    subject.size(), 0, 0, data.get(), context.get());
    if (result >= 0) return true;
    if (result == PCRE2_ERROR_NOMATCH) return false;
    // Reaching either limit ends here, so it is never mistaken for "no match".
    throw RegexError(pattern_ + ": " + error_text(result));
}

}  // namespace vexa::util
