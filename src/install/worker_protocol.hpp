#pragma once
// What the desktop and the install worker share: the worker's command line,
// the line framing of their one loopback connection, and the three messages
// (Hello, InstallRequest, WorkerEvent) with their checks and failures.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "install/install_request.hpp"
#include "install/worker_event.hpp"

namespace kavex::install {

inline constexpr std::string_view kWorkerSwitch = "--kavex-install-worker";
// A line, its line feed included, is at most this long.
inline constexpr std::size_t kMaxLine = 65'536;

inline constexpr std::string_view kInvalidMessage =
    "The installer connection closed or returned an invalid message. Choose Retry.";

struct WorkerArgs {
    std::uint32_t parent = 0;
    std::uint16_t port = 0;
    std::string nonce;  // 64 hexadecimal digits, as received
};

// The three arguments after the switch (more are not read), checked in order:
// INSTALL_PERMISSION_REQUIRED "Invalid installer parent" / "... port" / "... nonce".
Result<WorkerArgs> parse_worker_args(std::span<const std::string> args);
// Decimal with one optional leading "+"; none for anything else or above `max`.
std::optional<std::uint64_t> parse_worker_number(std::string_view text, std::uint64_t max);

struct Hello {
    std::string nonce;
    std::string home;
    bool elevated = false;

    static auto json_record() {
        using H = Hello;
        return json::record<H>("Hello", json::lenient, json::field("nonce", &H::nonce),
                               json::field("home", &H::home), json::field("elevated", &H::elevated));
    }
    friend bool operator==(const Hello&, const Hello&) = default;
};

// Each encoder: the compact JSON and a line feed; INTERNAL "Installer message
// is too large" when the JSON is 65,536 bytes or more, INTERNAL "path contains
// invalid UTF-8 characters" when a path is not text.
Result<std::string> encode_hello_line(const Hello& hello);
Result<std::string> encode_install_request_line(const InstallRequest& request);
Result<std::string> encode_worker_event_line(const WorkerEvent& event);

// A received line is 1 to 65,536 bytes and ends in its line feed; otherwise
// DOWNLOAD_FAILED kInvalidMessage.
Status check_line(std::string_view line);
// A checked line read as its message; INTERNAL with the reader's text.
Result<InstallRequest> decode_install_request_line(std::string_view line);
Result<Hello> parse_hello_json(std::string_view line);
Result<WorkerEvent> parse_worker_event_json(std::string_view line);

}  // namespace kavex::install
