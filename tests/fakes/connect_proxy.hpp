#pragma once
// An HTTP proxy on loopback that opens CONNECT tunnels: it reads each
// request's head, records it, and then, as it was told, answers 200 and
// relays the bytes both ways between the client and the authority the
// request names, refuses with 407, or closes without an answer.

#include <cstdint>
#include <memory>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

class ConnectProxy {
public:
    enum class Answer { tunnel, refuse, hang_up };

    explicit ConnectProxy(Answer answer = Answer::tunnel);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // The request heads read, in order (no bodies: a tunnel's bytes are relayed, not read).
    [[nodiscard]] std::vector<RecordedRequest> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavex::fakes
