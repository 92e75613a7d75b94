/*
 * Builds a small PKI and puts one listener behind each mode. The Impl constructor makes the root,
 * the intermediate and a rogue CA, then the leaves, whose AIA address needs the plain HTTP
 * server's port to be known first. The certificate modes each get a TLS ScriptedServer, all with
 * the same upgrade handler, so they differ only in the chain they send; reset and hang use plain
 * listeners without certificates. The public methods look up the listener for a mode and read from
 * it.
 */
#include "fakes/provider_tls.hpp"

#include <openssl/evp.h>

#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kavex::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string websocket_accept_of(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    // The raw 20-byte digest is encoded, not its hex form: 28 characters and a terminating NUL,
    // which n leaves out.
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

namespace {

// Takes each connection and ends it with a reset (linger 0).
class ResettingListener {
public:
    ResettingListener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        // The first accept is queued before the thread starts, so that run() has work to wait for.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ResettingListener() {
        // The handlers use this object's members, so the thread must be over before any of them is
        // destroyed.
        io_.stop();
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            // Linger with a zero time makes close send RST instead of an orderly FIN. The error
            // code overloads keep a failure from throwing on the loop's thread.
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
            accept();
        });
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// "/ok/v1?x=1" gives "ok"; "/" and "/?x=1" give an empty string, which upgrade_answer treats as
// any other path.
std::string first_segment(std::string_view target) {
    if (target.starts_with("/")) target.remove_prefix(1);
    return std::string(target.substr(0, target.find_first_of("/?")));
}

Reply upgrade_answer(const RecordedRequest& request) {
    const std::string segment = first_segment(request.target);
    if (segment == "ok") return Reply::text(200, "not a websocket endpoint");
    if (segment == "moved") return Reply::redirect(301, "https://127.0.0.1/elsewhere");
    std::string accept = websocket_accept_of(request.header("Sec-WebSocket-Key").value_or(""));
    // Swaps just the first character, A for B and anything else for A, so the value is sure to
    // differ but keeps its length and alphabet.
    if (segment == "bad-accept") accept[0] = accept[0] == 'A' ? 'B' : 'A';
    // The mixed case here and the list in Connection below make a client compare tokens without
    // regard to case and look for Upgrade among several.
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n";
    if (segment != "no-connection") head += "Connection: keep-alive, Upgrade\r\n";
    head += "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    Reply r;
    r.status = 101;
    r.raw_head = head;
    return r;
}

}  // namespace

// Members are destroyed in reverse order, so the listeners go first and the certificates last.
struct ProviderTlsFake::Impl {
    TestCert root;
    TestCert intermediate;
    TestCert rogue;
    // After the certificates it serves, so that it stops before they go.
    ScriptedServer aia;
    std::map<Mode, std::unique_ptr<ScriptedServer>> tls;
    ResettingListener reset;
    SilentListener hang;

    Impl() {
        root = make_test_ca("Kavex Test Root");
        intermediate = issue_test_cert(root, CertOptions{.common_name = "Kavex Test Intermediate", .ca = true});
        rogue = make_test_ca("Kavex Rogue Intermediate");
        const std::string aia_origin = aia.origin();
        // Set before any leaf carries this server's address. The handler reads the certificates
        // through this, and they do not change after this point.
        aia.set_handler([this](const RecordedRequest& r) {
            if (r.target == "/intermediate.der") return Reply::text(200, intermediate.cert_der, "application/pkix-cert");
            if (r.target == "/rogue.der") return Reply::text(200, rogue.cert_der, "application/pkix-cert");
            return Reply::empty(404);
        });
        // names must not be empty, as its first entry becomes the common name.
        auto leaf = [&](const TestCert& issuer, std::vector<std::string> names, std::vector<std::string> ips,
                        std::string aia_path, long from, long until) {
            return issue_test_cert(issuer, CertOptions{.common_name = names.front(),
                                                       .dns_names = names,
                                                       .ip_addresses = ips,
                                                       .valid_from = from,
                                                       .valid_until = until,
                                                       .ca_issuers_url = aia_origin + aia_path});
        };
        const std::vector<std::string> loopback_ips = {"127.0.0.1", "::1"};
        const TestCert good = leaf(intermediate, {"localhost"}, loopback_ips, "/intermediate.der", -3600, 86400);
        // Valid from two days ago until an hour ago, with names and issuer as in the good leaf, so
        // only the dates are wrong.
        const TestCert expired = leaf(intermediate, {"localhost"}, loopback_ips, "/intermediate.der", -172800, -3600);
        const TestCert wrong = leaf(intermediate, {"wrong.example"}, {}, "/intermediate.der", -3600, 86400);
        // Following its AIA address completes the chain, but that chain ends at the rogue CA and
        // not at the root.
        const TestCert rogue_leaf = leaf(rogue, {"localhost"}, loopback_ips, "/rogue.der", -3600, 86400);
        auto serve = [&](Mode mode, const TestCert& cert, const std::string& chain_tail) {
            ScriptedServer::Options options;
            options.tls = true;
            // The leaf comes first and the tail after it, the order in which TLS sends a chain; an
            // empty tail sends the leaf alone.
            options.pki = TestPki{root.cert_pem, cert.cert_pem + chain_tail, cert.key_pem};
            auto server = std::make_unique<ScriptedServer>(options);
            server->set_handler(upgrade_answer);
            tls.emplace(mode, std::move(server));
        };
        serve(Mode::full, good, intermediate.cert_pem);
        // The same leaf as in full, so the two modes differ only in the missing intermediate.
        serve(Mode::leaf_only, good, "");
        serve(Mode::expired, expired, intermediate.cert_pem);
        serve(Mode::wrong_host, wrong, intermediate.cert_pem);
        serve(Mode::rogue, rogue_leaf, "");
    }
};

ProviderTlsFake::ProviderTlsFake() : impl_(std::make_unique<Impl>()) {}
ProviderTlsFake::~ProviderTlsFake() = default;

std::uint16_t ProviderTlsFake::port(Mode mode) const {
    // reset and hang have no entry in the map, where at() would throw for them.
    if (mode == Mode::reset) return impl_->reset.port();
    if (mode == Mode::hang) return impl_->hang.port();
    return impl_->tls.at(mode)->port();
}

std::string ProviderTlsFake::origin(Mode mode) const { return "https://127.0.0.1:" + std::to_string(port(mode)); }
std::uint16_t ProviderTlsFake::aia_port() const { return impl_->aia.port(); }
const TestCert& ProviderTlsFake::root() const { return impl_->root; }
const TestCert& ProviderTlsFake::intermediate() const { return impl_->intermediate; }

std::vector<RecordedRequest> ProviderTlsFake::requests(Mode mode) const {
    auto it = impl_->tls.find(mode);
    // reset and hang read no requests, so they give an empty list instead of an error.
    return it == impl_->tls.end() ? std::vector<RecordedRequest>{} : it->second->requests();
}

}  // namespace kavex::fakes
