/*
 * Keeps three containers in step: an item and its key share one position, and the index maps the
 * key to it. Removal only takes the last entry, so the other positions stay valid.
 */
#include "item_set.hpp"

#include <utility>

namespace mdxparse::detail {

void ItemSet::add(const Item& item) {
    std::string key = item.key();
    // The size before the push is the position a new item will get.
    const auto [found, inserted] = index_.try_emplace(key, items_.size());
    if (!inserted) {
        Item& stored = items_[found->second];
        stored.include_all = stored.include_all || item.include_all;
        stored.include_children = stored.include_children || item.include_children;
        return;
    }
    items_.push_back(item);
    keys_.push_back(std::move(key));
}

// Parser::commit_current_item also relies on this to make a moved-from set usable again.
void ItemSet::clear() {
    items_.clear();
    keys_.clear();
    index_.clear();
}

const Item* ItemSet::at(std::ptrdiff_t position) const {
    const auto count = static_cast<std::ptrdiff_t>(items_.size());
    if (position < 0) {
        // With three items, -1 becomes 2, while -4 becomes -1 and gives nullptr.
        position += count;
    }
    if (position < 0 || position >= count) {
        return nullptr;
    }
    return &items_[static_cast<std::size_t>(position)];
}

void ItemSet::remove_last() {
    if (items_.empty()) {
        return;
    }
    // The index goes first, as it needs the key that keys_ then drops.
    index_.erase(keys_.back());
    keys_.pop_back();
    items_.pop_back();
}

void ItemSet::append_items_to(std::vector<Item>& out) const {
    out.insert(out.end(), items_.begin(), items_.end());
}

const Item* ItemSet::first_by_key() const {
    std::size_t first = 0;
    for (std::size_t i = 1; i < keys_.size(); ++i) {
        if (keys_[i] < keys_[first]) {  // std::string compares bytes as unsigned char
            first = i;
        }
    }
    return items_.empty() ? nullptr : &items_[first];
}

}  // namespace mdxparse::detail
