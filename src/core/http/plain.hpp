#pragma once
// The plain HTTP/1.1 transport of a Client: requests to http:// origins that
// go straight to the server (no proxy) and follow no redirect are written and
// read here over kept-alive Asio sockets, without libcurl's per-transfer
// set-up. Each transfer runs on its caller's strand, or on one kept from an
// ended transfer; idle connections wait in a cache per host and port. A kept connection that turns out closed before
// any byte of the answer came is replaced once by a fresh one, when the
// request may be sent again; one that may not is sent on a kept connection
// only after a look that the server has not closed it, and a conditional
// write always goes on a fresh one.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http/client.hpp"
#include "core/http/transport.hpp"

namespace kavex::http::detail {

struct PlainConnection;

// What a Lane keeps between its requests: the transfer of the last one (to
// be made over for the next once nothing else holds it), its connection,
// and a strand of its own for a requester that runs on none. Touched by the
// lane's requester and on its transfers' strand, which are one strand, or
// one thread alone running the context.
struct LaneState {
    // Out of line, where PlainConnection is complete: a constructor that may
    // unwind destroys its members.
    LaneState();
    LaneState(const LaneState&) = delete;
    LaneState& operator=(const LaneState&) = delete;
    // Its connection and strand go back to the transport.
    ~LaneState();
    // Bound to `to` from now on: what it kept of another transport goes back to that.
    void bind(const std::shared_ptr<PlainTransport>& to);

    std::shared_ptr<PlainTransport> transport;
    std::shared_ptr<Transfer> transfer;
    std::unique_ptr<PlainConnection> kept;
    std::optional<Strand> strand;
};

// Why the request's header bytes cannot be sent, if they cannot.
std::optional<TransportError> invalid_request_bytes(const ClientConfig& config, const Request& request);

class PlainTransport : public std::enable_shared_from_this<PlainTransport> {
public:
    // None when the client's requests cannot take this path (a proxy may
    // apply, or redirects are followed).
    static std::shared_ptr<PlainTransport> create(const Network& network, const ClientConfig& config);
    PlainTransport(const Network& network, const ClientConfig& config);
    ~PlainTransport();

    // Whether this request goes here: an http:// URL without user information.
    [[nodiscard]] bool accepts(const Request& request) const;

    // Any thread; the transfer was made for this transport.
    void send(std::shared_ptr<Transfer> t, boost::asio::any_completion_handler<SendSignature> handler);
    // The same on a lane: its last transfer made over for the request when
    // nothing holds it any more, else a new one; the connection it kept is
    // used when the request goes to the same host and port.
    void send_on_lane(const std::shared_ptr<LaneState>& lane, std::shared_ptr<Engine> engine, Request&& request,
                      boost::asio::any_io_executor to, boost::asio::any_completion_handler<SendSignature> handler);
    void fetch(std::shared_ptr<Transfer> t, boost::asio::any_completion_handler<FetchSignature> handler);
    static void read(std::shared_ptr<Transfer> t, bool whole, boost::asio::any_io_executor to,
                     boost::asio::any_completion_handler<ReadSignature> handler);
    // The next chunk without a wait, when the caller runs on the transfer's
    // strand and the read would be answered at once: what serve_reader
    // would hand over, taken here (Response::ready_chunk).
    static std::optional<Expected<std::string>> ready_chunk(Transfer& t, const boost::asio::any_io_executor& to);
    static void stop(std::shared_ptr<Transfer> t);
    static Response response(std::shared_ptr<Transfer> t, ResponseHead head) { return {std::move(t), std::move(head)}; }
    // Gives every waiting transfer back with `why`; only once no thread runs
    // the io_context (its shutdown).
    void close_all(const TransportError& why);
    // The same for one transfer, on its strand.
    static void end(const std::shared_ptr<Transfer>& t, const TransportError& why);
    static Strand& strand_of(Transfer& t);

    [[nodiscard]] const ClientConfig& config() const noexcept { return config_; }
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    // The connection cache (any thread).
    std::unique_ptr<PlainConnection> take(const std::string& key);
    void give_back(std::unique_ptr<PlainConnection> c);
    // Strands of ended transfers, kept for the next ones (any thread): a new
    // strand costs two allocations and a lock of the context's strand service.
    Strand take_strand();
    void give_back_strand(Strand s);
    // The pinned addresses of host:port, the client's own before the network's.
    [[nodiscard]] const PinnedHost* pinned(std::string_view host, std::uint16_t port) const;

private:
    void note_started(const std::shared_ptr<Transfer>& t);

    // First, so that it goes last: the kept connections and strands are the context's.
    std::shared_ptr<const void> context_holder_;
    ClientConfig config_;
    boost::asio::any_io_executor executor_;
    boost::asio::io_context& context_;
    std::vector<PinnedHost> pins_;
    std::mutex lock_;
    std::unordered_map<std::string, std::vector<std::unique_ptr<PlainConnection>>> idle_;
    std::size_t idle_count_ = 0;
    std::vector<Strand> spare_strands_;
    // The transfers started here, for close_all; ended ones are pruned as it grows.
    std::vector<std::weak_ptr<Transfer>> started_;
    std::size_t prune_at_ = 64;
};

}  // namespace kavex::http::detail
