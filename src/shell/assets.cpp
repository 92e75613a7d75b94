/*
 * Looks up embedded assets by key and unpacks them on demand. Both the presence test and get go
 * through find, which bisects the sorted table; get then runs the entry's bytes through
 * brotli_decompress. An absent key and bytes that fail to decompress both come back as nothing, so
 * a caller that must tell them apart has to ask contains as well.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace kavex::shell {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    constexpr std::size_t kChunk = 4096;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    out.reserve(compressed.size());
    std::array<std::uint8_t, kChunk> buffer{};
    std::size_t offset = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (true) {
        // Input is handed over in pieces of at most 4096 bytes.
        std::size_t available_in = std::min(kChunk, compressed.size() - offset);
        // Only the consumed part of a piece moves offset on, so a round that stops because the
        // output buffer is full resumes exactly where the decoder left off.
        const std::uint8_t* next_in = compressed.data() + offset;
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        offset = static_cast<std::size_t>(next_in - compressed.data());
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
        if (result == BROTLI_DECODER_RESULT_ERROR) break;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset >= compressed.size()) break;
    }
    BrotliDecoderDestroyInstance(state);
    // Success alone is not enough: bytes left over after the end of the stream also fail the read.
    // Empty input ends the loop still wanting more and yields nothing.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || offset != compressed.size()) return std::nullopt;
    return out;
}

const EmbeddedAsset* AssetStore::find(std::string_view key) const {
    auto entries = table_.entries;
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
    // lower_bound gives the first key not less than the one sought, which may be another: with
    // "/a" and "/c" stored, "/b" lands on "/c".
    if (it == entries.end() || it->key != key) return nullptr;
    return &*it;
}

std::optional<std::string> AssetStore::get(std::string_view key) const {
    const EmbeddedAsset* asset = find(key);
    if (asset == nullptr) return std::nullopt;
    return brotli_decompress(asset->brotli);
}

std::vector<std::string_view> AssetStore::script_hashes(std::string_view key) const {
    std::vector<std::string_view> out(table_.global_script_hashes.begin(), table_.global_script_hashes.end());
    for (const auto& page : table_.page_script_hashes) {
        if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    }
    return out;
}

}  // namespace kavex::shell
