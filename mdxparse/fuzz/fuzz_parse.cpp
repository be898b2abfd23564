// libFuzzer target: any byte string given to parse() either yields a record or the one
// documented exception, without crashing, hanging, leaking or undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mdxparse/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const mdxparse::Query query = mdxparse::parse(text);
        // The text form reads every field and what the parse left behind.
        const std::string form = query.to_string();
        if (query.parsed_ok != (query.query_type != mdxparse::Query::NOT_PARSED) || form.empty()) {
            __builtin_trap();
        }
    } catch (const std::out_of_range&) {
        // A MAXROWS number beyond 32 bits.
    }
    return 0;
}
