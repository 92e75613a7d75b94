#pragma once
// A private per-user runtime folder and Unix-domain sockets inside it, over
// which a second start of the program talks to the running one. Only peers of
// the same user are heard.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.hpp"

namespace kavex::platform {

// The current user's runtime folder: $XDG_RUNTIME_DIR when it is an absolute
// path naming a real folder (not a link) that this user owns and no one else
// may enter; otherwise /tmp/<fallback_name>-<uid>, created 0700 when missing
// and checked the same way. A folder that fails the checks is refused
// (std::errc::permission_denied), never used.
std::expected<std::filesystem::path, std::error_code> private_runtime_dir(std::string_view fallback_name);

// Checks that the path is a folder of this user with no access for others.
std::error_code check_private_dir(const std::filesystem::path& dir) noexcept;

// One connection accepted by a LocalListener: the peer's whole message.
struct LocalMessage {
    File connection;
    std::string text;
    // Sends the answer and closes the connection.
    std::error_code answer(std::string_view text);
};

// A listening socket at a path; the file is removed again when the listener goes.
class LocalListener {
public:
    // Binds and listens; an old socket file at the path is replaced, so only
    // bind after winning the lock that guards it.
    static std::expected<LocalListener, std::error_code> bind(const std::filesystem::path& socket_path);

    LocalListener(LocalListener&&) noexcept;
    LocalListener& operator=(LocalListener&&) noexcept;
    ~LocalListener();

    // Waits for the next peer of this user (others are dropped); none once
    // stop() was called.
    std::optional<File> accept_peer();
    // Waits for the next peer of this user and reads its message (up to
    // `limit` bytes, ended by the peer closing its sending side, within
    // `read_timeout`). Peers of other users and failed reads are dropped.
    // None once stop() was called.
    std::optional<LocalMessage> accept_next(std::size_t limit, std::chrono::milliseconds read_timeout);
    // Wakes accept_next for good; callable from any thread.
    void stop() noexcept;

    struct State;

private:
    explicit LocalListener(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// Reads a peer's whole message (up to `limit` bytes, ended by the peer closing
// its sending side, within `timeout`); none when the read fails or runs over.
std::optional<LocalMessage> read_local_message(File connection, std::size_t limit, std::chrono::milliseconds timeout);

// Connects to the socket, sends the message, closes the sending side and
// reads the answer (up to `limit` bytes) within `timeout`.
std::expected<std::string, std::error_code> send_local_message(const std::filesystem::path& socket_path,
                                                                std::string_view message, std::size_t limit,
                                                                std::chrono::milliseconds timeout);

}  // namespace kavex::platform
