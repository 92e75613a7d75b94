// Build tool: turns the front-end build into the embedded asset table.
//   embed_assets <dist folder> <output .cpp>
// Checks that the build holds exactly the files the program embeds, compresses
// each with Brotli and writes them, sorted by key, with the script hashes of the
// content security policy.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 18> kPublicFiles = {
    "/kavex-mark.png",
    "/kavex-logo.png",
    "/kavex-logo-dark.png",
    "/brands/codex-light.png",
    "/brands/codex-dark.png",
    "/brands/claude.svg",
    "/brands/gemini.svg",
    "/brands/opencode.svg",
    "/brands/workbuddy.svg",
    "/brands/antigravity.svg",
    "/brands/SOURCES.md",
    "/brands/veskapi/vesk-symbol.svg",
    "/brands/veskapi/vesk-symbol-white.svg",
    "/brands/veskapi/vesk-wordmark-light.svg",
    "/brands/veskapi/vesk-wordmark-dark.svg",
    "/brands/veskapi/ASSET-SOURCES.md",
    "/brands/veskapi/NotoSansSC-OFL.txt",
    "/brands/veskapi/SpaceGrotesk-OFL.txt",
};
constexpr std::size_t kAssetCount = 23;

[[noreturn]] void die(const std::string& message) {
    std::cerr << "embed_assets: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string hash_source(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) die("SHA-256 failed");
    return "'sha256-" + base64(digest, len) + "'";
}

std::string compress(const std::string& data, bool text) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    if (out_size == 0) out_size = data.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        die("Brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

// The text of every inline <script> element (one without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = html.find('>', pos);
        if (tag_end == std::string::npos) die("index.html: unterminated script tag");
        std::string tag = html.substr(pos, tag_end - pos);
        std::size_t close = html.find("</script>", tag_end);
        if (close == std::string::npos) die("index.html: script without end tag");
        if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: embed_assets <dist folder> <output .cpp>");
    fs::path dist = argv[1];
    fs::path output = argv[2];

    std::map<std::string, std::string> files;  // key -> bytes, sorted by key
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
        files.emplace(key, read_file(entry.path()));
    }

    auto find_one = [&](const std::regex& pattern, const char* what) {
        std::optional<std::string> found;
        for (const auto& [key, _] : files) {
            if (!std::regex_match(key, pattern)) continue;
            if (found) die(std::string("more than one ") + what);
            found = key;
        }
        if (!found) die(std::string("missing ") + what);
        return *found;
    };
    std::string main_script = find_one(std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.js)"), "main script");
    std::string main_style = find_one(std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.css)"), "main style sheet");
    // The pages loaded on their first visit (the sessions page, the resource library).
    std::string lazy_script = find_one(std::regex(R"(/assets/lazyPages-[A-Za-z0-9_-]+\.js)"), "lazy pages' script");
    std::string lazy_style = find_one(std::regex(R"(/assets/lazyPages-[A-Za-z0-9_-]+\.css)"), "lazy pages' style sheet");
    if (!files.contains("/index.html")) die("missing /index.html");
    for (auto key : kPublicFiles) {
        if (!files.contains(std::string(key))) die("missing " + std::string(key));
    }
    if (files.size() != kAssetCount) {
        std::string list;
        for (const auto& [key, _] : files) list += "\n  " + key;
        die("the front-end build must hold exactly 23 files, found " + std::to_string(files.size()) + ":" + list);
    }

    const std::string& index = files.at("/index.html");
    for (const auto& key : {main_script, main_style}) {
        if (index.find("\"" + key + "\"") == std::string::npos) die("index.html does not name " + key);
    }
    const std::string& script = files.at(main_script);
    for (const auto& key : {lazy_script, lazy_style}) {
        std::string base = key.substr(key.rfind('/') + 1);
        if (script.find(base) == std::string::npos) die("the main script does not name " + key);
    }
    auto page_scripts = inline_scripts(index);
    if (page_scripts.size() != 1) die("index.html must hold exactly one inline script");

    std::ostringstream cpp;
    cpp << "// Generated by embed_assets from the front-end build; do not edit.\n"
        << "#include \"shell/embedded_assets.hpp\"\n\n"
        << "namespace kavex::shell {\nnamespace {\n\n";
    std::size_t index_no = 0;
    std::size_t total_raw = 0, total_compressed = 0;
    for (const auto& [key, bytes] : files) {
        bool text = !(key.ends_with(".png"));
        std::string packed = compress(bytes, text);
        total_raw += bytes.size();
        total_compressed += packed.size();
        cpp << "// " << key << ": " << bytes.size() << " bytes\n";
        cpp << "const std::uint8_t kAsset" << index_no << "[] = {";
        for (std::size_t i = 0; i < packed.size(); ++i) {
            if (i % 24 == 0) cpp << "\n   ";
            cpp << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ',';
        }
        cpp << "\n};\n\n";
        ++index_no;
    }
    cpp << "const EmbeddedAsset kEntries[] = {\n";
    index_no = 0;
    for (const auto& [key, _] : files) {
        cpp << "    {" << cpp_string(key) << ", {kAsset" << index_no << ", sizeof kAsset" << index_no << "}},\n";
        ++index_no;
    }
    cpp << "};\n\n";
    cpp << "const std::string_view kGlobalScriptHashes[] = {\n"
        << "    " << cpp_string(hash_source(files.at(main_script))) << ",\n"
        << "    " << cpp_string(hash_source(files.at(lazy_script))) << ",\n};\n\n";
    cpp << "const std::string_view kIndexScriptHashes[] = {\n";
    for (const auto& s : page_scripts) cpp << "    " << cpp_string(hash_source(s)) << ",\n";
    cpp << "};\n\n";
    cpp << "const PageScriptHashes kPageScriptHashes[] = {\n    {\"/index.html\", kIndexScriptHashes},\n};\n\n"
        << "}  // namespace\n\n"
        << "const AssetTable& embedded_asset_table() {\n"
        << "    static const AssetTable table{kEntries, kGlobalScriptHashes, kPageScriptHashes};\n"
        << "    return table;\n}\n\n"
        << "}  // namespace kavex::shell\n";

    fs::create_directories(output.parent_path());
    fs::path temp = output;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << cpp.str();
        if (!out) die("cannot write " + temp.string());
    }
    fs::rename(temp, output);
    std::cout << "embedded " << files.size() << " assets: " << total_raw << " bytes, " << total_compressed
              << " compressed\n";
    return 0;
}
