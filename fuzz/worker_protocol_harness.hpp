#pragma once
// The install worker protocol's fuzz harness: one received line read as each
// of the three messages (the request on the worker's side, the greeting and
// the events on the desktop's), and the same bytes as the worker's command
// line (arguments separated by line feeds).
//
// Checked: nothing crashes; what a line reads as is written again as a line
// that passes the line check and reads back to the same message (a message
// that grew past the size limit is refused with the limit's text).

#include <string>
#include <string_view>
#include <vector>

#include "install/worker_protocol.hpp"

namespace kavex::fuzz {

namespace worker_detail {

// Written again and read back: the same message, or the size limit's refusal.
template <class T, class Encode, class Decode>
bool round_trips(const T& message, Encode encode, Decode decode) {
    auto line = encode(message);
    if (!line) return line.error().message() == "Installer message is too large";
    if (!install::check_line(*line)) return false;
    auto back = decode(*line);
    return back && *back == message;
}

}  // namespace worker_detail

inline bool worker_protocol_one_input(std::string_view bytes) {
    using namespace worker_detail;
    if (install::check_line(bytes)) {
        if (auto request = install::decode_install_request_line(bytes);
            request && !round_trips(*request, install::encode_install_request_line, install::decode_install_request_line))
            return false;
        if (auto hello = install::parse_hello_json(bytes);
            hello && !round_trips(*hello, install::encode_hello_line, install::parse_hello_json))
            return false;
        if (auto event = install::parse_worker_event_json(bytes);
            event && !round_trips(*event, install::encode_worker_event_line, install::parse_worker_event_json))
            return false;
    }

    std::vector<std::string> args;
    std::string_view rest = bytes.substr(0, 4096);
    while (!rest.empty() && args.size() < 5) {
        auto cut = rest.find('\n');
        args.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    }
    if (auto parsed = install::parse_worker_args(args)) {
        if (parsed->nonce.size() != 64) return false;
        if (install::parse_worker_number(args[0], 4294967295u) != parsed->parent) return false;
    }
    return true;
}

}  // namespace kavex::fuzz
