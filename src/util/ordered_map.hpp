#pragma once
// A map from texts to values that keeps its entries in insertion order, as the system's JSON
// objects do (option maps, credential content, settings). Lookups are linear: these maps hold a
// handful of entries. A plain value type; not synchronised.

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::util {

template <class T>
class OrderedMap {
  public:
    using value_type = std::pair<std::string, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    //! The entries in order; a later entry with the same key replaces the earlier value.
    OrderedMap(std::initializer_list<value_type> entries) {
        for (const auto& [key, value] : entries) insert_or_assign(key, value);
    }

    iterator find(std::string_view key) {
        return std::find_if(items_.begin(), items_.end(),
                            [&](const value_type& item) { return item.first == key; });
    }
    const_iterator find(std::string_view key) const {
        return std::find_if(items_.begin(), items_.end(),
                            [&](const value_type& item) { return item.first == key; });
    }
    bool contains(std::string_view key) const { return find(key) != end(); }

    //! The value of `key`; throws std::out_of_range when there is none.
    T& at(std::string_view key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("no key " + std::string(key));
        return it->second;
    }
    const T& at(std::string_view key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("no key " + std::string(key));
        return it->second;
    }
    //! The value of `key`, added at the end with T's default when there is none.
    T& operator[](std::string_view key) {
        auto it = find(key);
        if (it != end()) return it->second;
        return items_.emplace_back(std::string(key), T{}).second;
    }
    //! Sets `key` to `value`, keeping the key's place when it exists; true when it was added.
    bool insert_or_assign(std::string key, T value) {
        auto it = find(key);
        if (it != end()) {
            it->second = std::move(value);
            return false;
        }
        items_.emplace_back(std::move(key), std::move(value));
        return true;
    }
    //! Removes `key`; true when it was there.
    bool erase(std::string_view key) {
        auto it = find(key);
        if (it == end()) return false;
        items_.erase(it);
        return true;
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

  private:
    std::vector<value_type> items_;
};

}  // namespace vexa::util
