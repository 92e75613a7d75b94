#pragma once
// Progress of an installation step: the record each step hands to the
// callback its caller gave (the worker's Progress line, the desktop's
// install_progress event, or nothing).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "install/worker_event.hpp"

namespace kavex::install {

// stage: lower-case words joined by "-"; downloaded: bytes for downloads,
// otherwise 0 or 1; total: none when unknown.
using InstallProgress = WorkerProgress;
using ProgressSink = std::function<void(const InstallProgress&)>;

inline void report(const ProgressSink& sink, std::string stage, std::uint64_t downloaded = 0,
                   std::optional<std::uint64_t> total = std::nullopt) {
    if (sink) sink(InstallProgress{std::move(stage), downloaded, total});
}

}  // namespace kavex::install
