#pragma once
// Version of the mdxparse library. The service checks it at start so that it never runs
// against a parser library of another interface.

#include "mdxparse/export.hpp"

namespace mdxparse {

//! The library's version text, "MAJOR.MINOR.PATCH".
MDXPARSE_API const char* version() noexcept;

}  // namespace mdxparse
