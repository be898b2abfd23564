#pragma once
// Base64 of RFC 4648 in its two alphabets, always written with padding. Decoding is lenient in
// the way the stored values and peers of this system expect: characters outside the alphabet
// (white space, line ends, anything else) are skipped, and a completed padding ends the input.
// Byte strings are held in std::string. All functions are pure and safe on any thread.

#include <string>
#include <string_view>

namespace vexa::util {

//! Standard base64 ("+" and "/") of `data`, with "=" padding.
[[nodiscard]] std::string b64encode(std::string_view data);

//! URL-safe base64 ("-" and "_") of `data`, with "=" padding.
[[nodiscard]] std::string urlsafe_b64encode(std::string_view data);

//! The bytes that the standard base64 text `s` stands for.
//! Bytes outside the standard alphabet, "-" and "_" among them, are skipped; "=" before the
//! third character of a group is skipped too; once "=" completes a group, the rest is ignored.
//! Throws std::invalid_argument when the characters kept do not end on a whole group ("Incorrect
//! padding", or one character more than a multiple of four).
[[nodiscard]] std::string b64decode(std::string_view s);

//! As b64decode, with "-" and "_" read as "+" and "/"; so both alphabets are accepted.
//! Throws std::invalid_argument as b64decode.
[[nodiscard]] std::string urlsafe_b64decode(std::string_view s);

}  // namespace vexa::util
