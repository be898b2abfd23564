#pragma once
// Comparing XML documents with golden files: both sides parsed without blank text, the texts of
// some elements masked (times), some elements taken out (to be compared apart), and written in
// exclusive canonical form without comments, so that layout, prefixes' declaration places and
// attribute order do not count.

#include <string>
#include <string_view>
#include <vector>

namespace vexa::test {

struct Canonical {
    //! The document without the taken-out elements.
    std::string document;
    //! Each element taken out, in document order, as a document of its own.
    std::vector<std::string> taken;
};

//! `text` in canonical form: elements whose local name is in `masked` hold the text "TIME";
//! elements whose local name is in `taken` are removed and returned apart. Throws
//! std::runtime_error for text that does not parse.
Canonical canonical_xml(std::string_view text, const std::vector<std::string>& masked = {},
                        const std::vector<std::string>& taken = {});

}  // namespace vexa::test
