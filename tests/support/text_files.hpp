#pragma once
// Whole files for tests: written with their folders, read back or none.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kavex::test {

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::optional<std::string> read_text(const std::filesystem::path& p) {
    if (!std::filesystem::exists(p)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files below `folder` whose bytes hold any of `texts`, relative to
// `relative_to` (the folder itself when empty): where a secret was left.
inline std::vector<std::string> files_holding(const std::filesystem::path& folder,
                                              std::initializer_list<std::string_view> texts,
                                              const std::filesystem::path& relative_to = {}) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec)) continue;
        const std::string bytes = read_text(it->path()).value_or("");
        for (std::string_view text : texts)
            if (bytes.find(text) != std::string::npos) {
                out.push_back(it->path().lexically_relative(relative_to.empty() ? folder : relative_to).string());
                break;
            }
    }
    return out;
}

}  // namespace kavex::test
