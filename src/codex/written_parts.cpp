#include "codex/written_parts.hpp"

#include <algorithm>

#include "codex/config_plan.hpp"

namespace kavex::codex {

namespace {

using Path = std::vector<std::string>;

constexpr std::string_view kTableMember = "__toml_table";

// A provider's or an MCP server's entry is one part: its keys are one setting.
bool whole_entry(const Path& path) {
    return path.size() == 2 && (path[0] == "model_providers" || path[0] == "mcp_servers");
}

bool standard_table(const toml::Item& item) { return item.is_table() && !item.as_table()->is_inline(); }

// The parts of a table in the order they stand; arrays of tables are not
// parts: no write of the program sets one.
void collect(const toml::Table& table, Path& path, std::vector<std::pair<Path, const toml::Item*>>& out) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        const toml::Item& item = table.item_at(i);
        path.push_back(table.key_at(i));
        if (standard_table(item) && !whole_entry(path)) collect(*item.as_table(), path, out);
        else if (!item.is_array_of_tables() && !item.is_none()) out.emplace_back(path, &item);
        path.pop_back();
    }
}

std::vector<std::pair<Path, const toml::Item*>> parts_of(const std::optional<toml::Document>& doc) {
    std::vector<std::pair<Path, const toml::Item*>> out;
    Path path;
    if (doc) collect(doc->root(), path, out);
    return out;
}

const toml::Item* find_part(const std::vector<std::pair<Path, const toml::Item*>>& parts, const Path& path) {
    for (const auto& [at, item] : parts)
        if (at == path) return item;
    return nullptr;
}

json::Value encode_part(const toml::Item* item) {
    if (!item) return json::Value();
    if (standard_table(*item)) return json::Value(json::Object{{std::string(kTableMember), json::Value(item->render())}});
    return toml_item_to_prior_value(*item);
}

std::optional<toml::Item> decode_part(const json::Value& encoded) {
    if (encoded.is_null()) return std::nullopt;
    if (const json::Value* table = encoded.get(kTableMember); table && table->is_string())
        return provider_text_to_table(*table->if_string());
    return prior_value_to_toml_item(encoded);
}

bool same_part(const toml::Item* a, const toml::Item* b) {
    if (!a || !b) return !a && !b;
    return toml::plain_equal(*a, *b);
}

// How many of the tables enclosing the path are missing from the document.
std::uint64_t missing_tables(const std::optional<toml::Document>& doc, const Path& path) {
    if (path.size() < 2) return 0;
    const toml::Table* table = doc ? &doc->root() : nullptr;
    std::uint64_t present = 0;
    for (std::size_t i = 0; table && i + 1 < path.size(); ++i) {
        table = table->get_table_like(path[i]);
        if (table) ++present;
    }
    return path.size() - 1 - present;
}

toml::Table* table_at(toml::Table& root, const Path& path, std::size_t depth) {
    toml::Table* table = &root;
    for (std::size_t i = 0; table && i < depth; ++i) table = table->get_table_like(path[i]);
    return table;
}

std::optional<toml::Document> read(const std::optional<std::string>& text) {
    if (!text) return toml::Document();
    auto doc = toml::parse_document(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

std::optional<std::string> provider_entry_key(const toml::Item* entry) {
    const toml::Table* table = entry ? entry->as_table_like() : nullptr;
    const toml::Value* token = table ? table->get_value("experimental_bearer_token") : nullptr;
    const std::string* text = token ? token->as_string() : nullptr;
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

WrittenParts parts_after_write(WrittenParts recorded, const std::optional<std::string>& from,
                               const std::optional<std::string>& to) {
    const std::optional<toml::Document> was = read(from);
    const std::optional<toml::Document> now = read(to);
    if (!was || !now) return recorded;
    const auto before = parts_of(was);
    const auto after = parts_of(now);
    std::vector<Path> changed;
    for (const auto& [path, item] : after)
        if (!same_part(find_part(before, path), item)) changed.push_back(path);
    for (const auto& [path, item] : before)
        if (!find_part(after, path)) changed.push_back(path);
    for (const Path& path : changed) {
        const toml::Item* left = find_part(after, path);
        auto it = std::find_if(recorded.begin(), recorded.end(), [&](const WrittenPart& p) { return p.path == path; });
        if (it != recorded.end()) {
            it->set = encode_part(left);
            continue;
        }
        const toml::Item* found = find_part(before, path);
        recorded.push_back(WrittenPart{path, encode_part(found), encode_part(left),
                                       found ? 0 : missing_tables(was, path)});
    }
    return recorded;
}

WrittenParts parts_after_writes(WrittenParts recorded, const WrittenParts& later) {
    for (const WrittenPart& part : later) {
        auto it = std::find_if(recorded.begin(), recorded.end(), [&](const WrittenPart& p) { return p.path == part.path; });
        if (it != recorded.end()) it->set = part.set;
        else recorded.push_back(part);
    }
    return recorded;
}

void take_back_parts(toml::Table& root, const WrittenParts& parts,
                     const std::function<bool(const std::vector<std::string>&)>& skip) {
    // The parts that go first, the latest first (a later part may stand in a
    // table an earlier one made); then those that come back, in the order
    // they stood (a key the program took out comes back after its neighbours).
    std::vector<const WrittenPart*> order;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part)
        if (part->before.is_null()) order.push_back(&*part);
    for (const WrittenPart& part : parts)
        if (!part.before.is_null()) order.push_back(&part);
    for (const WrittenPart* part : order) {
        const Path& path = part->path;
        if (path.empty() || (skip && skip(path))) continue;
        const std::optional<toml::Item> set = decode_part(part->set);
        std::optional<toml::Item> before = decode_part(part->before);
        // A record this release cannot read: the part stays.
        if ((!part->set.is_null() && !set) || (!part->before.is_null() && !before)) continue;
        toml::Table* parent = table_at(root, path, path.size() - 1);
        const toml::Item* now = parent ? parent->get(path.back()) : nullptr;
        const bool as_left = same_part(now, set ? &*set : nullptr);
        const auto written_key = set ? provider_entry_key(&*set) : std::nullopt;
        const bool carries_key = whole_entry(path) && now && written_key && provider_entry_key(now) == written_key &&
                                 (!before || provider_entry_key(&*before) != written_key);
        if (!as_left && !carries_key) continue;
        if (!before) {
            if (!parent) continue;
            if (now) parent->remove(path.back());
            // The tables made for the part go while it leaves them empty.
            for (std::size_t depth = path.size() - 1; depth + part->made_tables >= path.size() && depth > 0; --depth) {
                toml::Table* made = table_at(root, path, depth);
                toml::Table* host = table_at(root, path, depth - 1);
                if (!made || !host || !made->empty()) break;
                host->remove(path[depth - 1]);
            }
            continue;
        }
        if (now && toml::plain_equal(*now, *before)) continue;
        if (!parent) {
            parent = &root;
            for (std::size_t i = 0; parent && i + 1 < path.size(); ++i) parent = parent->get_or_insert_table_like(path[i]);
            if (!parent) continue;
        }
        // The line keeps its comment and the entry its header as they stand now.
        if (toml::Value* value = before->as_value(); value && now && now->as_value()) value->take_decor_from(*now->as_value());
        if (toml::Table* table = before->as_table(); table && now && standard_table(*now) && !table->is_inline())
            table->take_header_decor(*now->as_table());
        parent->insert(path.back(), std::move(*before));
    }
}

std::vector<std::string> provider_keys_set(const WrittenParts& parts) {
    std::vector<std::string> out;
    for (const WrittenPart& part : parts) {
        if (part.path.size() != 2 || part.path[0] != "model_providers") continue;
        const auto set = decode_part(part.set);
        if (auto key = set ? provider_entry_key(&*set) : std::nullopt) out.push_back(std::move(*key));
    }
    return out;
}

std::map<std::string, std::optional<std::string>> provider_keys_before(const WrittenParts& parts) {
    std::map<std::string, std::optional<std::string>> out;
    for (const WrittenPart& part : parts) {
        if (part.path.size() != 2 || part.path[0] != "model_providers") continue;
        const auto before = decode_part(part.before);
        if (!part.before.is_null() && !before) continue;  // who wrote a key there cannot be told
        out.emplace(part.path[1], before ? provider_entry_key(&*before) : std::nullopt);
    }
    return out;
}

}  // namespace kavex::codex
