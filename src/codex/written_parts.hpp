#pragma once
// What the program's writes set in config.toml, part by part: each part (a
// key's value; a whole provider or MCP server entry, whose keys only mean
// something together) with what it held before the program first changed it
// and what the program's latest change left there. A way back over a file the
// user changed since puts a part back only while it still holds what the
// program left, so that both sides' changes are kept, as a three-way merge
// keeps them: the user's by leaving them, the program's by taking them back.
// Text only: no file is touched here.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/toml/document.hpp"

namespace kavex::codex {

struct WrittenPart {
    std::vector<std::string> path;  // the keys from the top level
    json::Value before;             // encoded (encode_part); null: absent before the first change
    json::Value set;                // what the latest change left, encoded; null: taken out
    std::uint64_t made_tables = 0;  // how many of its enclosing tables the first change made

    static auto json_record() {
        using R = WrittenPart;
        return json::record<R>("WrittenPart", json::lenient, json::field("path", &R::path),
                               json::field("before", &R::before).defaulted(),
                               json::field("set", &R::set).defaulted(),
                               json::field("made_tables", &R::made_tables).defaulted());
    }
    friend bool operator==(const WrittenPart&, const WrittenPart&) = default;
};
using WrittenParts = std::vector<WrittenPart>;

// config.toml's texts read as TOML and hashed, each once for all the steps of
// one write that read it: a file of thousands of MCP servers takes
// milliseconds to read and a good part of one to hash. The texts are not
// copied: each one given stays alive, unchanged, while this lives.
class ConfigReads {
public:
    // The text read (none: no file, read as an empty document); none when it
    // does not read as TOML. Stays while this lives.
    const std::optional<toml::Document>& of(std::optional<std::string_view> text);
    // `text` as another step read it: `doc` is what it reads as.
    void adopt(std::string_view text, toml::Document doc);
    // The text's SHA-256, in hex.
    const std::string& digest_of(std::string_view text);
    // The same for a text that need not outlive this, when one given before
    // holds the same bytes; none otherwise.
    std::optional<std::string> digest_if_known(std::string_view text);

private:
    struct Read {
        std::optional<std::string_view> text;
        bool parsed = false;
        std::optional<toml::Document> doc;
        std::optional<std::string> digest;
    };
    Read* find(std::optional<std::string_view> text);
    Read& read_of(std::optional<std::string_view> text);
    std::deque<Read> reads_;
};

// `recorded` after one more write of the program from `from` to `to` (none:
// no file): a part the two differ in keeps what the record holds from before
// the first change and takes what `to` holds; a part met for the first time
// is added with what `from` holds. Text that does not read as TOML changes
// nothing.
WrittenParts parts_after_write(WrittenParts recorded, const std::optional<std::string>& from,
                               const std::optional<std::string>& to);
WrittenParts parts_after_write(WrittenParts recorded, std::optional<std::string_view> from,
                               std::optional<std::string_view> to, ConfigReads& reads);

// `recorded` followed by writes whose parts were recorded on their own
// (`later`, from parts_after_write): a part both name keeps what `recorded`
// holds from before the first change and takes what `later` left there; the
// others are added as `later` has them.
WrittenParts parts_after_writes(WrittenParts recorded, const WrittenParts& later);

// Each part that still holds what the program left there gets back what it
// held before (is taken out when it held nothing, with the tables the first
// change made for it when they are left empty); a part the user changed
// since stays as it is. A provider entry that still carries the key the
// program wrote there goes back whatever else changed in it: a key the
// program wrote goes with the way back. `skip`: parts another receipt takes
// back.
void take_back_parts(toml::Table& root, const WrittenParts& parts,
                     const std::function<bool(const std::vector<std::string>&)>& skip = {});

// The provider entries among the parts, by id, with the key each carried
// before the first change (none: no entry, or one without a key).
std::map<std::string, std::optional<std::string>> provider_keys_before(const WrittenParts& parts);

// The keys the provider entries among the parts carry as the program left them.
std::vector<std::string> provider_keys_set(const WrittenParts& parts);

// The key a provider entry carries, none when it carries none.
std::optional<std::string> provider_entry_key(const toml::Item* entry);

}  // namespace kavex::codex
