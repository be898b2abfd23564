#pragma once
// Golden files: expected documents kept beside the tests that compare with them, written by hand
// from the expected behaviour. Tests only read them; nothing writes them.

#include <string>
#include <string_view>

namespace vexa::test {

//! The bytes of tests/`relative` in the source tree ("mdxparse/text_form/child_count_query.txt").
//! Throws the OSError kinds when the file cannot be read.
std::string read_golden(std::string_view relative);

}  // namespace vexa::test
