#pragma once
// The restriction list of one Discover request: the columns a client narrows a schema rowset
// by, each with the values it gave. Parsed once per request from the request's Restrictions
// element and read by the rowsets that honour restrictions.
//
// Names are local names (any namespace, or none, counts). Several values of one column come as
// child elements of its element; a name given twice keeps the place of its first occurrence and
// the values of its last. An element without text gives the absent value (none), which equals
// no text. Values are compared exactly as written: no trimming, no case folding.
//
// A Restrictions object belongs to its request; plain value, not synchronised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/document.hpp"
#include "xmla/rowset.hpp"

namespace vexa::xmla {

//! One restricted column.
class Restriction {
  public:
    explicit Restriction(std::string name) : name_(std::move(name)) {}

    [[nodiscard]] const std::string& name() const { return name_; }
    //! The values in order of first occurrence, each once; none is the absent value.
    [[nodiscard]] const std::vector<std::optional<std::string>>& values() const { return values_; }
    //! Adds `value` unless it is there already.
    void add(std::optional<std::string> value);
    //! Whether `text` is one of the values (the absent value matches no text).
    [[nodiscard]] bool contains(std::string_view text) const;
    //! The first value; none when there is none or it is the absent value.
    [[nodiscard]] std::optional<std::string> value() const;

    auto begin() const { return values_.begin(); }
    auto end() const { return values_.end(); }

  private:
    std::string name_;
    std::vector<std::optional<std::string>> values_;
};

class Restrictions {
  public:
    //! No restrictions: check passes everything, check_bit answers false.
    Restrictions() = default;
    //! Parses a request's Restrictions element: its first child is the list (whatever its name),
    //! each child of the list one restriction.
    explicit Restrictions(const xml::Element& content);
    //! The request's Restrictions element as found; throws util::ValueError when there is none
    //! (answered as fault "13").
    [[nodiscard]] static Restrictions from(const std::optional<xml::Element>& content);

    //! The restriction of `key`, or null.
    [[nodiscard]] const Restriction* operator[](std::string_view key) const;

    //! True without a restriction on `key`, else whether the text form of `value` (none: "None")
    //! is one of its values.
    [[nodiscard]] bool check(std::string_view key, const Scalar& value) const;
    //! False without a restriction on `key`; else whether the first value, read as a decimal
    //! integer (sign and blanks allowed), shares a bit with `bit`. Throws util::ValueError when
    //! that value is absent or no integer.
    [[nodiscard]] bool check_bit(std::string_view key, std::int64_t bit) const;
    //! The records of `src` passing check on every key of `use_keys`, in order. A record's keys
    //! are looked at only while it passes; throws util::ValueError for a record without a key
    //! that is reached, or whose entry there holds no scalar.
    [[nodiscard]] std::vector<Record> filter_check(std::vector<Record> src,
                                                   const std::vector<std::string>& use_keys) const;

    auto begin() const { return storage_.begin(); }
    auto end() const { return storage_.end(); }
    [[nodiscard]] std::size_t size() const { return storage_.size(); }

  private:
    std::vector<Restriction> storage_;
};

}  // namespace vexa::xmla
