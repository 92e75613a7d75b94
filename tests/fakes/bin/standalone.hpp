#pragma once
// What every standalone fake program does around its servers: the PEM text
// of its CA as a JSON string for the line it prints, and running until a
// signal arrives (or, when asked, until its standard input closes).

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace kavex::fakes::standalone {

// The PEM text as a JSON string: its line breaks escaped (it holds no quotes or backslashes).
inline std::string pem_json(const std::string& pem) {
    std::string out = "\"";
    for (char c : pem) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out + "\"";
}

inline std::atomic<bool> stop_requested = false;
inline void on_signal(int) { stop_requested = true; }

// SIGINT and SIGTERM end the wait below. A fake that prints its endpoints
// before it serves asks for this first, so that a signal sent as soon as the
// line was read ends it as asked rather than by the default action.
inline void stop_on_signals() {
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

// Returns once SIGINT or SIGTERM arrived, or with `watch_stdin` once standard
// input closed; `each_tick` runs every 100 ms meanwhile.
inline void serve_until_stopped(bool watch_stdin, const std::function<void()>& each_tick = {}) {
    stop_on_signals();
    if (watch_stdin)
        std::thread([] {
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            stop_requested = true;
        }).detach();
    while (!stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (each_tick) each_tick();
    }
}

}  // namespace kavex::fakes::standalone
