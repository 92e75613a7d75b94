#pragma once
// Shared by the transaction tests and the crash helper: a client home with
// three files (one changed, one created, one removed), a file vault, and the
// file calls that fail or crash at a chosen mutating step.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../../core/tests/step_faults.hpp"
#include "binding/secure_client_transaction.hpp"
#include "core/atomic.hpp"

namespace kavex::binding::testing {

namespace fs = std::filesystem;

inline const std::string kOwner = "com.morvane.desktop:dsh";

inline JournalPlace place_in(const fs::path& root) {
    return {root / "home" / ".kavex-shared-provider-locks" / "k.pending", kOwner, "community-provider-dsh-journal",
            "community-provider-dsh-index"};
}

// Three files: a.yaml changed, b.yaml created, c.yaml removed.
inline std::vector<ClientConfigChange> three_changes(const fs::path& root, std::size_t size = 64) {
    fs::path dir = root / "home" / ".dsh";
    return {
        {"dsh:a", dir / "a.yaml", std::string(size, 'a'), std::string(size, 'A')},
        {"dsh:b", dir / "sub" / "b.yaml", std::nullopt, std::string(size, 'B')},
        {"dsh:c", dir / "c.yaml", std::string(size, 'c'), std::nullopt},
    };
}

inline void write_file(const fs::path& p, const std::optional<std::string>& text) {
    if (!text) {
        fs::remove(p);
        return;
    }
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << *text;
}

inline std::optional<std::string> file_state(const fs::path& p) {
    if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void plant_before(const std::vector<ClientConfigChange>& changes) {
    for (const auto& c : changes) write_file(c.path, c.before);
}

using kavex::test::StepFaults;

}  // namespace kavex::binding::testing
