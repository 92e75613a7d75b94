#pragma once
// A write that first takes what a socket accepts without waiting.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>

namespace kavex::http {

// Writes what a non-blocking socket takes at once (mostly all of it), which
// spares the trip through the event loop that an awaited write's completion
// takes, and leaves in `buffers` what remains: true when some remains for an
// awaited write. A blocking socket takes nothing here. `ec` is set on a
// failure, not when the socket is merely full.
template <class Socket, std::size_t N>
bool write_now(Socket& socket, std::array<boost::asio::const_buffer, N>& buffers, boost::system::error_code& ec) {
    if (!socket.non_blocking()) return boost::asio::buffer_size(buffers) > 0;
    std::size_t taken = socket.write_some(buffers, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        ec = {};
        taken = 0;
    }
    if (ec) return false;
    for (auto& b : buffers) {
        const std::size_t cut = std::min(taken, b.size());
        b += cut;
        taken -= cut;
    }
    return boost::asio::buffer_size(buffers) > 0;
}

}  // namespace kavex::http
