#pragma once
// Which Codex provider entry the system manages, read from the running App:
// the applied binding's id, else the one the agents' manifest recorded, else
// the site's.

#include <string>

#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"

namespace kavex::codex {

// Holds the settings lock only to copy the Codex state and the site lock only
// to copy its id, never both; the manifest is read with no lock held.
async::Task<Result<std::string>> load_codex_provider_settings(app::App& app);

}  // namespace kavex::codex
