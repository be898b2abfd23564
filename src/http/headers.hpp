#pragma once
// Header fields of a request or an answer: an ordered list in which names compare without regard
// to ASCII letter case, as HTTP wants. Values are checked when they are added, so no field can
// smuggle a line break into an answer. A Headers object is a plain value: not thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::http {

class Headers {
  public:
    using Field = std::pair<std::string, std::string>;

    //! Appends a field after those already present.
    //! Throws std::invalid_argument when `name` is not an HTTP token or `value` holds CR, LF or
    //! NUL.
    void add(std::string name, std::string value);
    //! Gives `name` the one value `value`: the first field of that name keeps its place, later ones
    //! go; an absent name is appended. Throws as add().
    void set(std::string name, std::string value);
    //! Removes every field of that name; returns how many there were.
    std::size_t erase(std::string_view name);

    //! The value of the first field of that name, or nullopt. The view lives as long as the field.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    //! The values of every field of that name, in order.
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

    //! All fields in the order they were added.
    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
    [[nodiscard]] std::size_t size() const { return fields_.size(); }
    [[nodiscard]] bool empty() const { return fields_.empty(); }
    [[nodiscard]] auto begin() const { return fields_.begin(); }
    [[nodiscard]] auto end() const { return fields_.end(); }

  private:
    std::vector<Field> fields_;
};

}  // namespace vexa::http
