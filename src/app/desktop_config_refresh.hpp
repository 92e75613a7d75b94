#pragma once
// Bringing the App's published desktop configuration up to date on demand:
// one conditional request (throttled), the cache updated, the status view
// replaced, and the relay lines applied to the App's site copy.

#include <optional>

#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "core/http/types.hpp"
#include "core/time.hpp"

namespace kavex::app {

// What a refresh reaches the platform with and tells time by (App's
// desktop_config_refresh_env); tests replace parts of it.
struct DesktopConfigRefreshEnv {
    const Clock* clock = nullptr;                 // real_clock() when null; must outlive the App
    std::optional<http::Network> network;         // the task's executor, system roots and proxy when absent
    std::optional<http::ClientConfig> transport;  // api::desktop_config_http_config() when absent
};

// The configuration to act on (with its backend URL) after asking the
// platform, unless the last attempt was too recent: within the retry interval
// an unforced refresh never asks, and a forced one asks unless the platform's
// own Retry-After has not passed. A failed attempt still gives the cached (or
// confirmed compatibility) configuration; the failure then shows only in the
// status view. An issuer the platform client refuses fails before anything
// is touched.
//
// Locks, in order: settings (read, released at once); the desktop-config
// cache mutex, held across the request, and inside it the status view
// (write); after the cache mutex is released, the site copy (write).
//
// The cache file's reads and writes run on `pool` when one is given (the
// runtime's blocking pool), else on the calling task.
async::Task<Result<settings::PublishedConfigPair>> refresh_published_desktop_config(
    App& app, bool force, boost::asio::thread_pool* pool = nullptr);

}  // namespace kavex::app
