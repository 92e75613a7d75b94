#pragma once
// A loopback HTTP/1.1 server (plain or TLS) that answers as a test scripts it,
// byte for byte where needed, and records every request it read.
//
// Replies come from the queue first (in order), then from the handler, then a
// 404. The server runs on a thread of its own, so tests may block or run their
// own executor while it answers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/pki.hpp"

namespace kavex::fakes {

using Ms = std::chrono::milliseconds;

struct RecordedRequest {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;                                          // de-chunked
    std::size_t connection = 0;                                // 1 for the first connection accepted, ...
    std::vector<std::string> alpn_offered;                     // TLS: the protocol names the client offered

    // The first header of that name (ASCII case ignored).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// A segment of a body, sent (and flushed) after its delay.
struct Segment {
    std::string bytes;
    Ms delay{0};
};

struct Reply {
    enum class Framing : std::uint8_t {
        Length,      // Content-Length (the real one unless content_length says otherwise)
        Chunked,     // each segment one chunk, then the last chunk
        UntilClose,  // no length; the connection closes after the body
    };

    int status = 200;
    std::string reason;                                        // empty: the usual phrase
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, bytes as they are
    std::vector<Segment> body;
    Framing framing = Framing::Length;
    std::optional<std::string> content_length;  // Length framing: sent instead of the real length
    std::optional<std::string> raw_head;        // sent instead of status line and headers (blank line included)
    Ms head_delay{0};                           // wait before anything is sent
    std::optional<std::size_t> drop_after;      // close after this many body bytes (framing not counted)
    bool hang = false;                          // send nothing, keep the connection open until the client closes it
    bool hang_up = false;                       // close without answering
    bool close = false;                         // close after the answer
    // Kept open after the answer as if for the next request, then closed as
    // that one arrives, none of it read: a server's close of an idle kept
    // connection that crossed the client's request on the way.
    bool close_as_next_arrives = false;

    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply json(int status, std::string body);
    static Reply empty(int status);
    static Reply redirect(int status, std::string location);
    // A chunked text/event-stream, one segment per event.
    static Reply sse(std::vector<Segment> events);
    static Reply hanging();
    static Reply hanging_up();

    Reply& with_header(std::string name, std::string value) &;
    Reply&& with_header(std::string name, std::string value) &&;
};

class ScriptedServer {
public:
    struct Options {
        bool tls = false;
        std::optional<TestPki> pki;  // TLS: made for localhost and 127.0.0.1 when absent
    };

    ScriptedServer();
    explicit ScriptedServer(Options options);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    [[nodiscard]] bool tls() const noexcept;
    // "http://127.0.0.1:PORT" (https with TLS)
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::string url(std::string_view path_and_query) const;
    // The PKI of a TLS server (its CA certificate is what clients must trust).
    [[nodiscard]] const TestPki& pki() const;

    void enqueue(Reply reply);
    void set_handler(std::function<Reply(const RecordedRequest&)> handler);
    // Told of a request whose connection ended before its Content-Length
    // body did, with the part that came (a server that writes a body as it
    // arrives keeps that part); such a request is not recorded or answered.
    void set_cut_handler(std::function<void(const RecordedRequest&)> handler);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    [[nodiscard]] std::size_t connection_count() const;
    // Waits until at least n requests were read; false after the time-out.
    bool wait_for_requests(std::size_t n, Ms timeout = Ms(5000)) const;
    // Waits until exactly n connections are open (not yet ended by either side).
    bool wait_for_open_connections(std::size_t n, Ms timeout = Ms(5000)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The text as a JSON string literal (quotation marks, reverse solidi and control characters escaped).
std::string json_str(std::string_view s);

// A port on 127.0.0.1 that refuses connections, outside the kernel's
// ephemeral range, so no other test is handed it in the meantime and a test
// may listen on it later (support/free_port.hpp).
std::uint16_t closed_port();

// A port on 127.0.0.1 that takes connections and never answers: the kernel
// completes the TCP handshake, nothing reads or writes, so TLS handshakes and
// requests stall there.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace kavex::fakes
