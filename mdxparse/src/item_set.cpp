#include "item_set.hpp"

namespace mdxparse::detail {

void ItemSet::add(const Item& item) {
    std::string key = item.key();
    auto found = items_.find(key);
    if (found != items_.end()) {
        found->second.include_all = found->second.include_all || item.include_all;
        found->second.include_children = found->second.include_children || item.include_children;
        return;
    }
    items_.emplace(key, item);
    keys_.push_back(std::move(key));
}

void ItemSet::clear() {
    keys_.clear();
    items_.clear();
}

const Item* ItemSet::at(std::ptrdiff_t position) const {
    const auto count = static_cast<std::ptrdiff_t>(keys_.size());
    if (position < 0) {
        position += count;
    }
    if (position < 0 || position >= count) {
        return nullptr;
    }
    return &items_.at(keys_[static_cast<std::size_t>(position)]);
}

void ItemSet::remove_last() {
    if (keys_.empty()) {
        return;
    }
    items_.erase(keys_.back());
    keys_.pop_back();
}

void ItemSet::append_items_to(std::vector<Item>& out) const {
    out.reserve(out.size() + keys_.size());
    for (const std::string& key : keys_) {
        out.push_back(items_.at(key));
    }
}

std::vector<const Item*> ItemSet::ordered() const {
    std::vector<const Item*> out;
    out.reserve(keys_.size());
    for (const std::string& key : keys_) {
        out.push_back(&items_.at(key));
    }
    return out;
}

const Item* ItemSet::first_by_key() const {
    return items_.empty() ? nullptr : &items_.begin()->second;
}

}  // namespace mdxparse::detail
