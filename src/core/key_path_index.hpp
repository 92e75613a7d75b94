#pragma once
// Lookups by a path of keys from a document's top level (a TOML part, a JSON
// member) in constant time: a client's file holds thousands of them (an MCP
// server each), and so do the records of what the program's writes set there.

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavex {

using KeyPath = std::vector<std::string>;

struct KeyPathHash {
    std::size_t operator()(const KeyPath& path) const noexcept {
        std::size_t hash = path.size();
        for (const std::string& key : path) hash = (hash ^ std::hash<std::string>{}(key)) * 0x100000001b3u;
        return hash;
    }
};

// Keyed by the paths where they stand, which must stay there (and in place)
// while the index is used.
template <class T>
using ByKeyPath = std::unordered_map<std::reference_wrapper<const KeyPath>, T, KeyPathHash, std::equal_to<KeyPath>>;

// The place of the first item of each path, as a search from the front finds it.
template <class Items, class PathOf>
ByKeyPath<std::size_t> first_places(const Items& items, PathOf path_of) {
    ByKeyPath<std::size_t> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out.emplace(std::cref(path_of(items[i])), i);
    return out;
}

// What the index holds for the path, null when it holds nothing.
template <class T>
const T* find_by_path(const ByKeyPath<T>& index, const KeyPath& path) {
    auto it = index.find(std::cref(path));
    return it == index.end() ? nullptr : &it->second;
}

}  // namespace kavex
