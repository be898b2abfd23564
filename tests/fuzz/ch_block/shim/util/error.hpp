#pragma once
// The error family as the fuzz build sees it: clang 14 with the system's C++ library has no
// std::source_location, which the real util/error.hpp records. The reader only throws these
// kinds with a text, and the fuzz entry only catches them.

#include <exception>
#include <string>
#include <utility>

namespace vexa::util {

class Error : public std::exception {
  public:
    Error() = default;
    explicit Error(std::string text) : what_(std::move(text)) {}
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    std::string what_;
};

class ValueError : public Error {
  public:
    using Error::Error;
};
class TypeError : public Error {
  public:
    using Error::Error;
};

}  // namespace vexa::util
