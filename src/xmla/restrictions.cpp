/*
 * Turns a request's restriction element into a list of named value sets and tests rows against it.
 * The constructor fills the list once; check, check_bit and filter_check then look a column up by
 * name and compare. The two tests treat a column the client did not restrict in opposite ways:
 * check lets the row pass, check_bit answers false. filter_check applies check to whole records
 * and hands back the ones that pass.
 */
#include "xmla/restrictions.hpp"

#include <algorithm>

#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "util/validation.hpp"

namespace vexa::xmla {

void Restriction::add(std::optional<std::string> value) {
    // Two absent values compare equal, so the absent value is also kept once.
    if (std::find(values_.begin(), values_.end(), value) == values_.end())
        values_.push_back(std::move(value));
}

bool Restriction::contains(std::string_view text) const {
    // An absent value is skipped before it is dereferenced.
    return std::any_of(values_.begin(), values_.end(),
                       [&](const std::optional<std::string>& v) { return v && *v == text; });
}

std::optional<std::string> Restriction::value() const {
    if (values_.empty()) return std::nullopt;
    return values_.front();
}

Restrictions::Restrictions(const xml::Element& content) {
    const std::vector<xml::Element> lists = content.children();
    if (lists.empty()) return;
    for (const xml::Element& child : lists.front().children()) {
        Restriction restriction{std::string(child.local_name())};
        const std::vector<xml::Element> values = child.children();
        // Without child elements the column's own text is its single value, possibly absent; with
        // children only their texts count.
        if (values.empty()) {
            restriction.add(child.text());
        } else {
            for (const xml::Element& value : values) restriction.add(value.text());
        }
        // A repeated name is replaced where it stands: A=1, B=2, A=3 ends as A=3, B=2.
        const auto same = std::find_if(storage_.begin(), storage_.end(), [&](const Restriction& r) {
            return r.name() == restriction.name();
        });
        if (same == storage_.end()) {
            storage_.push_back(std::move(restriction));
        } else {
            *same = std::move(restriction);
        }
    }
}

Restrictions Restrictions::from(const std::optional<xml::Element>& content) {
    if (!content) throw util::ValueError("The Discover request has no Restrictions element");
    return Restrictions(*content);
}

const Restriction* Restrictions::operator[](std::string_view key) const {
    for (const Restriction& restriction : storage_) {
        if (restriction.name() == key) return &restriction;
    }
    return nullptr;
}

bool Restrictions::check(std::string_view key, const Scalar& value) const {
    const Restriction* restriction = (*this)[key];
    if (restriction == nullptr) return true;
    // Handled apart because the text form of none is empty, which would not match the "None" a
    // client sends.
    if (std::holds_alternative<std::nullptr_t>(value)) return restriction->contains("None");
    if (const std::string* text = std::get_if<std::string>(&value))
        return restriction->contains(*text);
    // The comparison is with the rowset's own text form: true matches "True" but not "true", and
    // 3.0 matches "3.0" but not "3".
    return restriction->contains(scalar_text(value));
}

bool Restrictions::check_bit(std::string_view key, std::int64_t bit) const {
    const Restriction* restriction = (*this)[key];
    if (restriction == nullptr) return false;
    const std::optional<std::string> first = restriction->value();
    if (!first) {
        throw util::ValueError("The restriction " + std::string(key) +
                               " is empty; an integer bit mask was expected");
    }
    const util::Checked<std::int64_t> mask = util::parse_int(*first);
    if (!mask) {
        throw util::ValueError("The restriction " + std::string(key) +
                               " is no integer: " + util::py_repr(*first));
    }
    // With the value "6", bit 2 gives 2 and passes, while bit 1 gives 0 and fails.
    return (mask.value() & bit) > 0;
}

std::vector<Record> Restrictions::filter_check(std::vector<Record> src,
                                               const std::vector<std::string>& use_keys) const {
    std::vector<Record> result;
    for (Record& record : src) {
        bool pass = true;
        for (const std::string& key : use_keys) {
            // The column is looked up before check runs, so a row must have it even when the
            // client put no restriction on it.
            const auto entry = std::find_if(record.begin(), record.end(),
                                            [&](const auto& e) { return e.first == key; });
            if (entry == record.end())
                throw util::ValueError("A row has no column " + util::py_repr(key));
            const Scalar* scalar = std::get_if<Scalar>(&entry->second.value);
            if (scalar == nullptr)
                throw util::ValueError("The column " + util::py_repr(key) + " holds no value");
            if (!check(key, *scalar)) {
                pass = false;
                break;
            }
        }
        // Moved only after the last key has been tested, since the tests read the record in place.
        if (pass) result.push_back(std::move(record));
    }
    return result;
}

}  // namespace vexa::xmla
