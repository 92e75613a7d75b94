#pragma once
// A legacy repair's backup as the repair leaves it in the Codex home of a
// connected Codex, for the tests of the ways back that must take the site's
// key out of it: its journal with config.toml before and after the repair
// (the "custom" alias of the provider added) and the copy from before.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base64.hpp"
#include "core/toml/document.hpp"
#include "repair/legacy_config.hpp"
#include "repair/legacy_records.hpp"

namespace kavex::repair::test {

inline void plant_legacy_backup(const std::filesystem::path& codex, const std::string& connected) {
    auto doc = toml::parse_document(connected);
    ASSERT_TRUE(doc);
    const std::string provider = *doc->root().get_value("model_provider")->as_string();
    toml::Table& providers = *doc->root().get_table_like("model_providers");
    providers.insert("custom", legacy_route_entry(*providers.get(provider), provider, nullptr));
    legacy::Journal journal;
    journal.created_at = "2026-01-01T00:00:00+00:00";
    journal.status = std::string(legacy::kStatusCompleted);
    journal.plan.home = codex;
    journal.plan.site_id = "morvane";
    journal.plan.config_before = base64_encode(connected);
    journal.plan.config_after = base64_encode(doc->render());
    const std::filesystem::path folder = codex / "kavex_401_backups" / "morvane" / "20260101T000000000000000-1";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "journal.json", std::ios::binary) << legacy::journal_text(journal).value();
    std::ofstream(folder / "config.toml.before", std::ios::binary) << connected;
}

}  // namespace kavex::repair::test
