/*
 * Packs a map of plain files into an asset table, with script hashes for all pages and for
 * /index.html. The object owns the keys, packed bytes and hash texts, and the table's entries only
 * point into it, so it must outlive whatever reads the table.
 */
#pragma once
// A small asset table built in the test, Brotli-compressed like the real one.

#include <brotli/encode.h>

#include <map>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace kavex::shell::testing {

class FixtureAssets {
public:
    FixtureAssets(std::map<std::string, std::string> files, std::vector<std::string> global_hashes = {},
                  std::vector<std::string> page_hashes = {})
        : global_(std::move(global_hashes)), page_(std::move(page_hashes)) {
        for (auto& [key, bytes] : files) {
            keys_.push_back(key);
            packed_.push_back(compress(bytes));
        }
        // A second loop, because growing a vector moves its strings and would leave earlier views
        // dangling. The views are taken once both vectors have their final size.
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            entries_.push_back({keys_[i], std::span(reinterpret_cast<const std::uint8_t*>(packed_[i].data()),
                                                    packed_[i].size())});
        }
        for (auto& h : global_) global_views_.push_back(h);
        for (auto& h : page_) page_views_.push_back(h);
        pages_.push_back({"/index.html", page_views_});
    }
    // A copy's views would still point into the object it was copied from.
    FixtureAssets(const FixtureAssets&) = delete;
    FixtureAssets& operator=(const FixtureAssets&) = delete;

    [[nodiscard]] AssetTable table() const { return {entries_, global_views_, pages_}; }
    // Damages the stored bytes of one entry.
    void corrupt(const std::string& key) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key) {
                // The length stays the same, so only the content is damaged. An unknown key
                // changes nothing.
                packed_[i].assign(packed_[i].size(), '\xff');
                entries_[i].brotli = std::span(reinterpret_cast<const std::uint8_t*>(packed_[i].data()),
                                               packed_[i].size());
            }
        }
    }

    static std::string compress(const std::string& data) {
        // size goes in as the room available and comes back as the bytes written, which is what
        // the resize below cuts to.
        std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
        std::string out(size, '\0');
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
        out.resize(size);
        return out;
    }

private:
    std::vector<std::string> keys_;  // map order: sorted
    std::vector<std::string> packed_;
    std::vector<EmbeddedAsset> entries_;
    std::vector<std::string> global_, page_;
    std::vector<std::string_view> global_views_, page_views_;
    std::vector<PageScriptHashes> pages_;
};

}  // namespace kavex::shell::testing
