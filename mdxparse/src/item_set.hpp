#pragma once
// An insertion-ordered set of items keyed by their long key: the container into which a set
// expression's items flow while a statement is read. Items with the same key merge.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "mdxparse/records.hpp"

namespace mdxparse::detail {

class ItemSet {
  public:
    //! Stores a copy of item under its long key. When the key is present the stored item keeps
    //! its fields and only takes over include_all and include_children when item has them set.
    void add(const Item& item);

    //! Forgets every item; exclude keeps its value.
    void clear();

    //! The item at a position of the insertion order (negative counts from the end), or nullptr
    //! when there is no such position.
    const Item* at(std::ptrdiff_t position) const;

    //! Removes the most recently inserted key and its item; nothing when empty.
    void remove_last();

    //! Appends copies of the items to out, in insertion order.
    void append_items_to(std::vector<Item>& out) const;

    //! The item whose long key sorts first byte-wise, or nullptr when empty.
    const Item* first_by_key() const;

    //! The items and their keys, in insertion order.
    const std::vector<Item>& items() const { return items_; }
    const std::vector<std::string>& keys() const { return keys_; }
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

    //! Set by a leading minus inside braces: the set's values are to be left out.
    bool exclude = false;

  private:
    std::vector<Item> items_;                             // insertion order
    std::vector<std::string> keys_;                       // the key of each item
    std::unordered_map<std::string, std::size_t> index_;  // key -> position
};

}  // namespace mdxparse::detail
