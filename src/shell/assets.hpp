#pragma once
// The embedded front end: a read-only table of Brotli-compressed files keyed by
// absolute path, with the content-security-policy hashes of its scripts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::shell {

struct EmbeddedAsset {
    std::string_view key;  // "/assets/index-....js"
    std::span<const std::uint8_t> brotli;
};

// The hash sources of one page's inline scripts, in document order.
struct PageScriptHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

// Entries are sorted by key (byte order) so that lookups can bisect.
struct AssetTable {
    std::span<const EmbeddedAsset> entries;
    // One "'sha256-...'" per script file: the main script, then the sessions page's.
    std::span<const std::string_view> global_script_hashes;
    std::span<const PageScriptHashes> page_script_hashes;
};

// Decompresses a Brotli stream; nothing when the stream is damaged or truncated.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

class AssetStore {
public:
    AssetStore() = default;
    explicit AssetStore(const AssetTable& table) : table_(table) {}

    // The uncompressed bytes; nothing when the key is absent or its bytes do not
    // decompress. Each read decompresses again: no copy is kept.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The global script hashes followed by the page's own.
    [[nodiscard]] std::vector<std::string_view> script_hashes(std::string_view key) const;
    [[nodiscard]] std::span<const EmbeddedAsset> entries() const { return table_.entries; }
    [[nodiscard]] std::size_t size() const { return table_.entries.size(); }

private:
    [[nodiscard]] const EmbeddedAsset* find(std::string_view key) const;
    AssetTable table_;
};

}  // namespace kavex::shell
