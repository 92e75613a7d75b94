#pragma once

// Where a test finds the programs the build made (crash helpers, fakes, the
// program itself) and the files of the checkout (fixtures, test data).
//
// The build compiles their paths in relative to the build folder or the
// checkout (KAVEX_CRASH_HELPER="src/binding/kavex_transaction_crash_helper",
// KAVEX_JSONC_DATA_DIR="src/core/tests/data/jsonc"; see kavex_test_paths in
// cmake/kavex.cmake), so that a test's objects are the same in every checkout
// and a fresh clone's build takes them from the compiler cache. The folders
// themselves are found when the test runs, from the test program's own path:
// the build folder is the nearest folder above it that holds the file CMake
// writes there, which names the checkout. So a test program runs the same from
// ctest, by hand, and from any current directory.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavex::test {

// The file in the build folder's top that names the checkout it was built from.
inline constexpr std::string_view kBuildTreeFile = "kavex-checkout.txt";

struct BuildTree {
    std::filesystem::path build;
    std::filesystem::path source;
};

inline BuildTree find_build_tree() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("the test program cannot read its own path: " + ec.message());
    for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        std::ifstream in(dir / kBuildTreeFile);
        if (in) {
            std::string source;
            std::getline(in, source);
            if (source.empty()) throw std::runtime_error((dir / kBuildTreeFile).string() + " names no checkout");
            return {dir, fs::path(source)};
        }
        if (dir == dir.root_path()) break;
    }
    throw std::runtime_error("no build folder (a folder with " + std::string(kBuildTreeFile) + ") above " +
                             self.string() + ": the test program runs from the build folder it was built in");
}

inline const BuildTree& build_tree() {
    static const BuildTree tree = find_build_tree();
    return tree;
}

// A program or file the build made, by its path in the build folder.
inline std::string built(std::string_view in_build) { return (build_tree().build / in_build).string(); }

// A file or folder of the checkout, by its path in it.
inline std::string in_source(std::string_view in_checkout) { return (build_tree().source / in_checkout).string(); }

}  // namespace kavex::test
