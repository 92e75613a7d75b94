#include "codex/written_parts.hpp"

#include <functional>
#include <string>

#include "codex/config_plan.hpp"
#include "core/digest.hpp"
#include "core/key_path_index.hpp"

namespace kavex::codex {

namespace {

using Path = KeyPath;

constexpr std::string_view kTableMember = "__toml_table";

// A provider's or an MCP server's entry is one part: its keys are one setting.
bool whole_entry(const Path& path) {
    return path.size() == 2 && (path[0] == "model_providers" || path[0] == "mcp_servers");
}

bool standard_table(const toml::Item& item) { return item.is_table() && !item.as_table()->is_inline(); }

// A standard table holds parts, unless it is an entry that is one part
// itself; any other item is a part but an array of tables, which no write of
// the program sets.
bool holds_parts(const toml::Item& item, const Path& path) { return standard_table(item) && !whole_entry(path); }
bool is_part(const toml::Item& item, const Path& path) {
    return !holds_parts(item, path) && !item.is_array_of_tables() && !item.is_none();
}

// Each part of `table` in the order they stand, with the part at the same
// path in the other document (none: it has no such part). True when the other
// table holds the same keys as parts or tables of parts alike: then no part
// of it is missing from this one.
template <class Visit>
bool visit_parts(const toml::Table& table, const toml::Table* other, Path& path, Visit& visit) {
    bool alike = other && other->size() == table.size();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const toml::Item& item = table.item_at(i);
        path.push_back(table.key_at(i));
        const toml::Item* there = other ? other->get_near(i, path.back()) : nullptr;
        if (holds_parts(item, path)) {
            const toml::Table* parts = there && holds_parts(*there, path) ? there->as_table() : nullptr;
            alike = visit_parts(*item.as_table(), parts, path, visit) && alike;
        } else if (is_part(item, path)) {
            const toml::Item* part = there && is_part(*there, path) ? there : nullptr;
            visit(path, item, part);
            alike = alike && part;
        } else {
            alike = alike && there && !holds_parts(*there, path) && !is_part(*there, path);
        }
        path.pop_back();
    }
    return alike;
}

const KeyPath& part_path(const WrittenPart& part) { return part.path; }

// The record's part for the path (the first, as a record may name one twice).
WrittenPart* find_recorded(WrittenParts& parts, const ByKeyPath<std::size_t>& index, const Path& path) {
    const std::size_t* place = find_by_path(index, path);
    return place ? &parts[*place] : nullptr;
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

}  // namespace

ConfigReads::Read* ConfigReads::find(std::optional<std::string_view> text) {
    // The steps of a write pass the same texts: most are found by their place.
    for (Read& read : reads_)
        if (read.text.has_value() == text.has_value() &&
            (!text || (read.text->data() == text->data() && read.text->size() == text->size())))
            return &read;
    for (Read& read : reads_)
        if (read.text.has_value() == text.has_value() && (!text || *read.text == *text)) return &read;
    return nullptr;
}

ConfigReads::Read& ConfigReads::read_of(std::optional<std::string_view> text) {
    if (Read* read = find(text)) return *read;
    Read& read = reads_.emplace_back();
    read.text = text;
    return read;
}

const std::optional<toml::Document>& ConfigReads::of(std::optional<std::string_view> text) {
    Read& read = read_of(text);
    if (read.parsed) return read.doc;
    read.parsed = true;
    if (!read.text) read.doc.emplace();
    else if (auto doc = toml::parse_document(*read.text)) read.doc.emplace(std::move(*doc));
    return read.doc;
}

void ConfigReads::adopt(std::string_view text, toml::Document doc) {
    Read& read = read_of(text);
    read.parsed = true;
    read.doc.emplace(std::move(doc));
}

const std::string& ConfigReads::digest_of(std::string_view text) {
    Read& read = read_of(text);
    if (!read.digest) read.digest = sha256_hex(text);
    return *read.digest;
}

std::optional<std::string> ConfigReads::digest_if_known(std::string_view text) {
    Read* read = find(text);
    if (!read) return std::nullopt;
    return digest_of(*read->text);
}

std::optional<std::string> provider_entry_key(const toml::Item* entry) {
    const toml::Table* table = entry ? entry->as_table_like() : nullptr;
    const toml::Value* token = table ? table->get_value("experimental_bearer_token") : nullptr;
    const std::string* text = token ? token->as_string() : nullptr;
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

WrittenParts parts_after_write(WrittenParts recorded, const std::optional<std::string>& from,
                               const std::optional<std::string>& to) {
    ConfigReads reads;
    return parts_after_write(std::move(recorded), from, to, reads);
}

WrittenParts parts_after_write(WrittenParts recorded, std::optional<std::string_view> from,
                               std::optional<std::string_view> to, ConfigReads& reads) {
    const std::optional<toml::Document>& was = reads.of(from);
    const std::optional<toml::Document>& now = reads.of(to);
    if (!was || !now) return recorded;
    // What the write changed: the parts after it that were not there so, in
    // the order they stand, then those it took out.
    struct Change {
        Path path;
        const toml::Item* left;   // after the write
        const toml::Item* found;  // before it
    };
    std::vector<Change> changed;
    Path path;
    auto changed_after = [&](const Path& at, const toml::Item& item, const toml::Item* found) {
        if (!same_part(found, &item)) changed.push_back({at, &item, found});
    };
    const bool none_taken_out = visit_parts(now->root(), &was->root(), path, changed_after);
    auto taken_out = [&](const Path& at, const toml::Item& item, const toml::Item* left) {
        if (!left) changed.push_back({at, nullptr, &item});
    };
    if (!none_taken_out) visit_parts(was->root(), &now->root(), path, taken_out);
    // Room for every part added, so that the index keeps pointing at the paths.
    recorded.reserve(recorded.size() + changed.size());
    const ByKeyPath<std::size_t> index = first_places(recorded, part_path);
    for (Change& change : changed) {
        if (WrittenPart* part = find_recorded(recorded, index, change.path)) {
            part->set = encode_part(change.left);
            continue;
        }
        const std::uint64_t made = change.found ? 0 : missing_tables(was, change.path);
        recorded.push_back(
            WrittenPart{std::move(change.path), encode_part(change.found), encode_part(change.left), made});
    }
    return recorded;
}

WrittenParts parts_after_writes(WrittenParts recorded, const WrittenParts& later) {
    recorded.reserve(recorded.size() + later.size());
    ByKeyPath<std::size_t> index = first_places(recorded, part_path);
    for (const WrittenPart& part : later) {
        if (WrittenPart* found = find_recorded(recorded, index, part.path)) {
            found->set = part.set;
            continue;
        }
        recorded.push_back(part);
        index.emplace(std::cref(recorded.back().path), recorded.size() - 1);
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
