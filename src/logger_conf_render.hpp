#pragma once
// How the log shows a value that is not plain text: its Python literal form (texts quoted,
// None, True, lists in brackets, tuples in parentheses, mappings in braces with their keys
// sorted), described records as their class name with field=value pairs (as a pydantic model
// prints), and everything wider than 80 columns broken over lines as Python's pprint does it.
//
// No value makes a record longer than a sane length: a text beyond k_log_value_limit
// characters is cut there, and a list, tuple or mapping stops taking items once they fill that
// width, each cut marked with the value's whole size. The cut is made while the value's form is
// built, so a huge value is never copied or rendered whole.
//
// Secrets never reach the text: the value under a mapping key or record field whose name
// marks a secret (password, passwd, secret, token, salt, api/private/encryption/export/main
// keys), the fields a record declares hidden through `bool log_hides(std::string_view field)
// const` (an option marked hide_value, a credential item's content), and every value wrapped
// in LogSecret are shown as k_log_mask. A type of our own can choose its text through a
// function `std::string log_repr(const T&)` found by argument-dependent lookup.
//
// Stateless and thread-safe.

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <concepts>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/datetime.hpp"
#include "util/error.hpp"
#include "util/ordered_map.hpp"
#include "util/record.hpp"
#include "util/text_forms.hpp"

namespace vexa {

//! What the log shows in a secret's place (as a quoted text).
inline constexpr std::string_view k_log_mask = "******";

//! A value that the log shows only as the mask, whatever it holds (key material, say).
template <class T>
struct LogSecret {
    const T& value;
};
template <class T>
LogSecret<T> log_secret(const T& value) {
    return {value};
}

//! The shape of a value on its way to the log text.
struct LogNode {
    enum class Kind : std::uint8_t {
        atom,   //!< shown as `text`, never broken
        text,   //!< a text value (`text`), quoted; may be split into pieces
        list,   //!< [items]
        tuple,  //!< (items)
        dict,   //!< {key: value}: items hold key, value, key, value...
    };
    Kind kind = Kind::atom;
    std::string text;
    std::vector<LogNode> items;

    static LogNode atom(std::string text) { return {Kind::atom, std::move(text), {}}; }
    static LogNode none() { return atom(std::string(util::k_py_none)); }
    static LogNode masked() { return atom(util::py_repr(k_log_mask)); }
};

//! How many characters of one value the log shows (see the cut above).
inline constexpr std::size_t k_log_value_limit = 10'000;

//! `text` as a record shows it: unchanged up to k_log_value_limit characters, else its first
//! k_log_value_limit characters followed by " ... [cut: <size> bytes in all]".
std::string log_cut_text(std::string_view text);
//! The node of a text value: a text node, or for a text beyond the limit an atom of its cut
//! form quoted, then the mark.
LogNode log_text_node(std::string_view text);

//! Whether a mapping key or field name names a secret.
bool is_secret_name(std::string_view name);

//! The one-line form of a node; `sort` orders mapping keys (pprint does, a record's own
//! representation does not).
std::string log_one_line(const LogNode& node, bool sort = true);
//! The node as pprint lays it out in 80 columns.
std::string log_pformat(const LogNode& node);

//! The representation of an error: TypeName('boom'), TypeName(2, 'gone'), TypeName().
std::string log_error_repr(const std::exception& error);
//! datetime.date(2024, 1, 5), datetime.time(10, 0), datetime.datetime(2024, 1, 5, 10, 0, 5).
std::string log_datetime_repr(util::Date value);
std::string log_datetime_repr(util::Time value);
std::string log_datetime_repr(util::DateTime value);
//! The node of a JSON value; object members named like secrets are masked.
LogNode log_node_of_json(const nlohmann::ordered_json& value);

//! A Python tuple of JSON values (an error's argument list, say).
struct LogTuple {
    std::vector<nlohmann::ordered_json> items;
};

template <class T>
LogNode to_log_node(const T& value);

namespace log_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};
template <class T>
struct is_secret : std::false_type {};
template <class T>
struct is_secret<LogSecret<T>> : std::true_type {};

template <class T>
concept TupleLike = requires {
    std::tuple_size<T>::value;
};
template <class T>
concept MapLike = std::ranges::range<T> && requires(const T& m) {
    { m.begin()->first } -> std::convertible_to<std::string_view>;
    m.begin()->second;
};

template <class T>
concept HasLogRepr = requires(const T& v) {
    { log_repr(v) } -> std::convertible_to<std::string>;
};

template <class T>
bool hides(const T& record, std::string_view field) {
    if constexpr (requires { record.log_hides(field); }) {
        return record.log_hides(field);
    } else {
        return false;
    }
}

//! About the width of a node on one line; enough to tell when a container has shown enough.
std::size_t approximate_width(const LogNode& node);
//! Ends a node cut short: "... [cut: N items in all]" (for a mapping "...: [cut: N entries in
//! all]"), or "... [cut]" when the container's size is not known.
void mark_cut(LogNode& node, std::optional<std::size_t> total);

template <class R>
std::optional<std::size_t> size_of(const R& range) {
    if constexpr (std::ranges::sized_range<const R>) {
        return static_cast<std::size_t>(std::ranges::size(range));
    } else {
        return std::nullopt;
    }
}

// Calls `add` for the items of `range` in order (it pushes each item's nodes onto `node`) while
// what they push stays within the limit; the first item past it is never built, and the mark
// of the cut, with the `total` count of items when known, ends the node.
template <class R, class Add>
void add_items(LogNode& node, const R& range, std::optional<std::size_t> total, Add&& add) {
    std::size_t used = 0;
    for (const auto& item : range) {
        if (used > k_log_value_limit) {
            mark_cut(node, total);
            return;
        }
        const std::size_t first = node.items.size();
        add(item);
        for (std::size_t i = first; i < node.items.size(); ++i) {
            used += approximate_width(node.items[i]) + 2;
        }
    }
}

// A value under a secret name: masked unless there is nothing to hide.
inline LogNode guard(LogNode node, bool secret) {
    if (secret && !(node.kind == LogNode::Kind::atom && node.text == util::k_py_none)) {
        return LogNode::masked();
    }
    return node;
}

template <class E>
std::string enum_repr(E value) {
    std::string member;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (d.value == value) member = util::detail::default_json_name(d.name);
    });
    return "<" + util::type_title<E>() + "." + member + ": " +
           util::py_repr(util::enum_text(value)) + ">";
}

template <class R>
std::string record_repr(const R& record) {
    std::string out = util::type_title<R>() + "(";
    bool first = true;
    boost::mp11::mp_for_each<util::detail::Members<R>>([&](auto d) {
        const std::string name = util::detail::default_json_name(d.name);
        if (!first) out += ", ";
        first = false;
        out += name;
        out += '=';
        const bool secret = is_secret_name(name) || hides(record, name);
        out += log_one_line(guard(to_log_node(record.*d.pointer), secret), false);
    });
    out += ')';
    return out;
}

}  // namespace log_detail

template <class T>
LogNode to_log_node(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (log_detail::HasLogRepr<U>) {
        return LogNode::atom(std::string(log_repr(value)));
    } else if constexpr (log_detail::is_secret<U>::value) {
        return LogNode::masked();
    } else if constexpr (std::is_same_v<U, bool>) {
        return LogNode::atom(std::string(util::py_bool(value)));
    } else if constexpr (std::is_integral_v<U>) {
        return LogNode::atom(std::to_string(value));
    } else if constexpr (std::is_floating_point_v<U>) {
        return LogNode::atom(util::py_repr(static_cast<double>(value)));
    } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t> ||
                         std::is_same_v<U, std::monostate>) {
        return LogNode::none();
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return log_text_node(std::string_view(value));
    } else if constexpr (std::is_pointer_v<U>) {
        return value ? to_log_node(*value) : LogNode::none();
    } else if constexpr (log_detail::is_optional<U>::value) {
        return value ? to_log_node(*value) : LogNode::none();
    } else if constexpr (log_detail::is_variant<U>::value) {
        return std::visit([](const auto& alt) { return to_log_node(alt); }, value);
    } else if constexpr (std::is_same_v<U, LogTuple>) {
        LogNode node{LogNode::Kind::tuple, {}, {}};
        log_detail::add_items(node, value.items, value.items.size(), [&](const auto& item) {
            node.items.push_back(log_node_of_json(item));
        });
        return node;
    } else if constexpr (std::is_same_v<U, nlohmann::ordered_json>) {
        return log_node_of_json(value);
    } else if constexpr (std::is_same_v<U, nlohmann::json>) {
        return log_node_of_json(nlohmann::ordered_json(value));
    } else if constexpr (std::is_same_v<U, util::Date> || std::is_same_v<U, util::Time> ||
                         std::is_same_v<U, util::DateTime>) {
        return LogNode::atom(log_datetime_repr(value));
    } else if constexpr (util::DescribedEnum<U>) {
        return LogNode::atom(log_detail::enum_repr(value));
    } else if constexpr (util::Record<U>) {
        return LogNode::atom(log_detail::record_repr(value));
    } else if constexpr (std::is_base_of_v<std::exception, U>) {
        return LogNode::atom(log_error_repr(value));
    } else if constexpr (log_detail::MapLike<U>) {
        LogNode node{LogNode::Kind::dict, {}, {}};
        log_detail::add_items(node, value, log_detail::size_of(value), [&](const auto& entry) {
            const auto& [key, item] = entry;
            const std::string_view name(key);
            node.items.push_back(log_text_node(name));
            node.items.push_back(log_detail::guard(to_log_node(item), is_secret_name(name)));
        });
        return node;
    } else if constexpr (log_detail::TupleLike<U>) {
        LogNode node{LogNode::Kind::tuple, {}, {}};
        std::apply([&](const auto&... item) { (node.items.push_back(to_log_node(item)), ...); },
                   value);
        return node;
    } else if constexpr (std::ranges::range<U>) {
        LogNode node{LogNode::Kind::list, {}, {}};
        log_detail::add_items(node, value, log_detail::size_of(value),
                              [&](const auto& item) { node.items.push_back(to_log_node(item)); });
        return node;
    } else {
        static_assert(sizeof(U) == 0, "no log form for this type: give it a log_repr()");
    }
}

//! The text of `value` as the log shows it.
template <class T>
std::string render_value(const T& value) {
    return log_pformat(to_log_node(value));
}

}  // namespace vexa
