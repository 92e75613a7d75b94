#pragma once
// A folder of this process for the harnesses whose readers take their input
// from files: "home" inside it is the folder the reader is handed, and
// "outside", beside it, holds a file the reader must never reach. Its whole
// content can be listed, to show what a reading changed. It goes when the
// process ends.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kavex::fuzz {

// "kavex-<name>-fuzz-<tail>" under /dev/shm where there is one (a harness
// writes a folder an input), else the temporary folder.
inline std::filesystem::path fuzz_folder(std::string_view name, std::string_view tail) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
    return base / ("kavex-" + std::string(name) + "-fuzz-" + std::string(tail));
}

class ScratchHome {
public:
    explicit ScratchHome(std::string_view name) {
        namespace fs = std::filesystem;
        std::error_code ec;
        std::string pattern = fuzz_folder(name, "XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        root_ = fs::canonical(pattern, ec);
        if (ec) return;
        home_ = root_ / "home";
        if (!reset() || !put(root_ / "outside" / "keep.txt", "kept")) root_.clear();
    }
    ~ScratchHome() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    [[nodiscard]] bool ready() const { return !root_.empty(); }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }

    // An empty home again.
    [[nodiscard]] bool reset() const {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        return std::filesystem::create_directories(home_, ec) && !ec;
    }

    // Writes a file, with the folders above it.
    [[nodiscard]] bool put(const std::filesystem::path& path, std::string_view bytes) const {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    }

    // Every entry below the folder with its content (links by their target).
    [[nodiscard]] std::map<std::string, std::string> listing() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().lexically_relative(root_).string();
            const auto status = it->symlink_status(ec);
            if (std::filesystem::is_symlink(status)) {
                out[name] = "-> " + std::filesystem::read_symlink(it->path(), ec).string();
            } else if (std::filesystem::is_regular_file(status)) {
                // Read whole: a character at a time, the listings took most of a harness's run.
                std::ifstream in(it->path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                out[name] = std::move(bytes).str();
            } else {
                out[name] = "<folder>";
            }
        }
        return out;
    }

    // The listing of what lies outside the home.
    [[nodiscard]] std::map<std::string, std::string> outside_home() const {
        auto all = listing();
        std::erase_if(all, [](const auto& entry) { return entry.first == "home" || entry.first.starts_with("home/"); });
        return all;
    }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
};

// Whether the path lies inside `home`, by its components once "." and ".."
// are taken as written.
inline bool scratch_holds(const std::filesystem::path& home, const std::filesystem::path& path) {
    const std::filesystem::path rest = path.lexically_normal().lexically_relative(home.lexically_normal());
    return !rest.empty() && *rest.begin() != ".." && !rest.has_root_path();
}

// The text with every "@HOME@" replaced by the home's path, so that seeds
// can name the home without knowing where it is.
inline std::string with_home(std::string_view text, const std::filesystem::path& home) {
    std::string out;
    const std::string path = home.string();
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find("@HOME@", at);
        out.append(text.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) return out;
        out += path;
        at = found + 6;
    }
}

// A fresh folder for each input, inside one folder of this process
// (fuzz_folder with its pid), which goes when the process ends.
class InputFolders {
public:
    explicit InputFolders(std::string_view name) : base_(fuzz_folder(name, std::to_string(::getpid()))) {}
    ~InputFolders() {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    InputFolders(const InputFolders&) = delete;
    InputFolders& operator=(const InputFolders&) = delete;

    std::filesystem::path next() { return base_ / std::to_string(count_++); }

private:
    std::filesystem::path base_;
    std::atomic<std::uint64_t> count_ = 0;
};

}  // namespace kavex::fuzz
