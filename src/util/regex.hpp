#pragma once
// Searching texts with a pattern a user gave (PCRE2, Unicode-aware like Python's patterns). A
// search works within a match limit, so that a pattern that backtracks without end is refused
// instead of holding a worker.
//
// A Regex is immutable once compiled; several threads may search with it at once (each search
// takes its own match data).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vexa::util {

//! A pattern that does not compile, or a search that reached the match limit.
class RegexError : public Error {
  public:
    using Error::Error;
};

class Regex {
  public:
    //! How much backtracking one search may do before it is refused.
    static constexpr std::uint32_t k_match_limit = 1'000'000;

    //! Compiles `pattern` (UTF-8; \w and the like take Unicode letters). Throws RegexError
    //! "<pattern>: <PCRE2's reason> at offset N" when it does not compile.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    //! Whether the pattern matches anywhere in `subject` (Python's re.search). Invalid UTF-8 in
    //! the subject never matches. Throws RegexError when the search reaches the match limit.
    [[nodiscard]] bool search(std::string_view subject) const;

    [[nodiscard]] const std::string& pattern() const { return pattern_; }

  private:
    struct Compiled;
    std::string pattern_;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace vexa::util
