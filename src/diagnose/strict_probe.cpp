/*
 * Opens one strictly verified TLS connection to the provider's endpoint, directly or through an
 * HTTP proxy tunnel, asks for a WebSocket upgrade and turns the outcome into a result record. The
 * probe builds a client from the roots and extra certificates, makes a key and its expected
 * answer, then runs the exchange on one strand. Inside the exchange the order is fixed: resolve,
 * connect, tunnel, handshake, request, answer. Failures along that path travel as lists of texts,
 * which are classified at the end, while an HTTP status of whatever value counts as a completed
 * exchange. The OpenSSL context is shared by reference count.
 */
#include "diagnose/strict_probe.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/base64.hpp"
#include "core/build_version.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "diagnose/answer_reader.hpp"
#include "diagnose/pem_bundle.hpp"
#include "diagnose/refusal.hpp"

namespace kavex::diagnose {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The characters HTTP allows in a field name. Colon, space, CR and LF are not among them, so a
// name cannot end its line early or start another.
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The bytes are read as unsigned so that 0x80 and above fail the upper bound instead of turning
// negative. An empty string passes.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

// Returns a pointer into the given headers, valid only while they live and are not changed; null
// when the name is missing.
const std::string* first_header(const AnswerHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return &v;
    return nullptr;
}

// Lets the context be held as shared_ptr<void>, so that the header needs no OpenSSL types.
struct SslCtxFree {
    void operator()(void* p) const { SSL_CTX_free(static_cast<SSL_CTX*>(p)); }
};

// What the failed certificate check says, in the words the classes are told by.
std::vector<std::string> verify_failure(long result) {
    std::string kind;
    // A mismatch of a DNS name and of an IP address share one kind, and so do the codes for a
    // chain that does not end at a trusted issuer. An expired certificate gives "invalid peer
    // certificate: Expired", followed by OpenSSL's own text for the code.
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: kind = "NotValidForName"; break;
        case X509_V_ERR_CERT_HAS_EXPIRED: kind = "Expired"; break;
        case X509_V_ERR_CERT_NOT_YET_VALID: kind = "NotValidYet"; break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: kind = "UnknownIssuer"; break;
        default: kind = "Other"; break;
    }
    return {"invalid peer certificate: " + kind, X509_verify_cert_error_string(result)};
}

// What came back once an HTTP answer was read, whether 101 or 401. The error side of Outcome holds
// the texts for the classifier.
struct Exchange {
    int status = 0;
    AnswerHeaders headers;
};
using Outcome = std::expected<Exchange, std::vector<std::string>>;

// Where to open the TCP connection instead of the endpoint. The authorization is the complete
// header value, and is absent when the proxy address carries no credentials.
struct ProxyRoute {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> authorization;
};

// Calls `each` with every item of a comma-separated list, blanks trimmed,
// until it returns true; true when one did.
template <class F>
bool any_list_item(std::string_view list, F each) {
    std::size_t at = 0;
    // The bound includes the list's size so that the item after a trailing comma is visited too:
    // "a," yields "a" and then an empty item, and an empty list yields one empty item. The
    // callback must therefore cope with empty items.
    while (at <= list.size()) {
        const std::size_t comma = list.find(',', at);
        std::string_view item = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (each(item)) return true;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return false;
}

// The host is expected without brackets, and case is ignored on both sides.
bool no_proxy_covers(std::string_view list, std::string_view host) {
    const std::string h = ascii_lower(host);
    return any_list_item(list, [&h](std::string_view entry) {
        // A port is cut only when the entry has exactly one colon and no bracket:
        // "example.com:8443" becomes "example.com", while "::1" stays whole because its first and
        // last colons differ.
        if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(']') == std::string_view::npos &&
                                           entry.find(':') == colon)
            entry = entry.substr(0, colon);
        // ".example.com" and "example.com" mean the same here: the domain itself and its
        // subdomains.
        if (entry.starts_with(".")) entry.remove_prefix(1);
        if (entry == "*") return true;
        if (entry.empty()) return false;
        const std::string e = ascii_lower(bare_host(entry));
        // The dot test keeps the match on a label boundary. For the entry "example.com" (11
        // characters), "api.example.com" (15) has a dot at index 3 and matches, while
        // "badexample.com" (14) has "d" at index 2 and does not.
        return h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.');
    });
}

// The proxy Codex would tunnel through, none for a direct connection; the
// failure text when the setting cannot be used.
std::expected<std::optional<ProxyRoute>, std::string> proxy_route(const ProxyEnvironment& env, std::string_view host) {
    // The HTTPS setting wins whenever it is present; the general one is only a fallback. The
    // exclusion list matters only once a proxy is chosen.
    const std::optional<std::string>& chosen = env.https_proxy ? env.https_proxy : env.all_proxy;
    if (!chosen) return std::optional<ProxyRoute>();
    if (env.no_proxy && no_proxy_covers(*env.no_proxy, host)) return std::optional<ProxyRoute>();
    std::string text = *chosen;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = url::parse(text);
    if (!parsed || !parsed->has_host()) return std::unexpected(std::string("proxy address cannot be used"));
    if (parsed->scheme() != "http") return std::unexpected("unsupported proxy scheme " + parsed->scheme());
    ProxyRoute route{bare_host(parsed->host()), parsed->port_or_known_default().value_or(80), std::nullopt};
    // The URL holds user and password percent-encoded, but Basic authorization needs the raw
    // bytes: "a%40b" has to be sent as "a@b".
    if (parsed->has_credentials())
        route.authorization =
            "Basic " + base64_encode(url::percent_decode(parsed->username()) + ":" + url::percent_decode(parsed->password()));
    return std::optional<ProxyRoute>(std::move(route));
}

// A request head's fields, in the order they are sent.
using RequestFields = std::vector<std::pair<std::string, std::string>>;

// A field after the last one of the same name (without ASCII case), or last.
void add_field(RequestFields& fields, std::string name, std::string value) {
    // The insert position starts at the end and moves behind each match, so the field lands after
    // the last of its name. It adds and never replaces: a provider's own openai-beta line stays,
    // and the built-in one follows it.
    auto at = fields.end();
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (ascii_iequals(it->first, name)) at = it + 1;
    fields.emplace(at, std::move(name), std::move(value));
}

// Writes names and values as given, so they must already be free of line breaks. The last empty
// line ends the head.
std::string request_head(std::string_view request_line, const RequestFields& fields) {
    std::string head(request_line);
    head += "\r\n";
    for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

// The client, target and key are references held across suspensions, so the caller must keep them
// alive until the coroutine ends.
asio::awaitable<Outcome> exchange_upgrade(const StrictTlsClient& client, const ProbeTarget& target,
                                          const std::string& key) {
    auto ex = co_await asio::this_coro::executor;
    const Clock::time_point deadline = Clock::now() + client.env.request_timeout;
    // Name resolution and the TCP connect share this limit, and the whole exchange shares the
    // other. With the defaults that is 10 s and 20 s from the start; a request time-out below the
    // connect time-out caps both.
    const Clock::time_point connect_by = std::min(deadline, Clock::now() + client.env.connect_timeout);
    const url::Url& u = target.endpoint;
    const std::string host = bare_host(u.host());
    const std::uint16_t port = u.port_or_known_default().value_or(443);
    const std::string authority = u.host() + ":" + std::to_string(port);
    auto route = proxy_route(target.proxy, host);
    if (!route) co_return std::unexpected(std::vector<std::string>{route.error()});
    const std::string connect_host = *route ? (*route)->host : host;
    const std::uint16_t connect_port = *route ? (*route)->port : port;

    // Name resolution has no time-out of its own: a timer cancels it.
    struct Resolving {
        explicit Resolving(const asio::any_io_executor& e) : resolver(e), timer(e) {}
        asio::ip::tcp::resolver resolver;
        asio::steady_timer timer;
    };
    // Shared with the timer's handler, which may still be queued when this coroutine has moved on
    // or ended; its copy keeps the resolver alive until it has run.
    auto resolving = std::make_shared<Resolving>(ex);
    resolving->timer.expires_at(connect_by);
    // An error code here means the timer was cancelled because resolution finished first; only a
    // real expiry cancels the resolver.
    resolving->timer.async_wait([resolving](const error_code& ec) {
        if (!ec) resolving->resolver.cancel();
    });
    error_code ec;
    auto endpoints = co_await resolving->resolver.async_resolve(connect_host, std::to_string(connect_port),
                                                                asio::redirect_error(asio::use_awaitable, ec));
    resolving->timer.cancel();
    if (ec) co_return std::unexpected(std::vector<std::string>{"dns error: " + ec.message()});

    SSL_CTX* native = static_cast<SSL_CTX*>(client.context.get());
    // The Asio context frees its handle when destroyed. Without the extra reference, the client's
    // own pointer would be left dangling after this exchange.
    SSL_CTX_up_ref(native);  // the Asio context below takes one reference
    asio::ssl::context context(native);
    asio::ssl::stream<asio::ip::tcp::socket> tls(ex, context);
    asio::ip::tcp::socket& socket = tls.next_layer();
    SocketDeadline limit(socket);
    limit.set(connect_by);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::vector<std::string>{"connect error: " + ec.message()});
    // Once connected, the remaining time covers the tunnel, the handshake, the request and the
    // answer together.
    limit.set(deadline);

    // The tunnel is set up in plain text on the raw socket and has to be finished before the first
    // TLS byte. The certificate is then still checked against the endpoint's host, not the
    // proxy's.
    if (*route) {
        RequestFields fields{{"Host", authority}};
        if ((*route)->authorization) fields.emplace_back("Proxy-Authorization", *(*route)->authorization);
        const std::string tunnel = request_head("CONNECT " + authority + " HTTP/1.1", fields);
        co_await asio::async_write(socket, asio::buffer(tunnel), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(std::vector<std::string>{"proxy error: " + ec.message()});
        AnswerReader answer(8 * 1024, std::nullopt);
        if (!co_await read_answer(socket, answer))
            co_return std::unexpected(std::vector<std::string>{"proxy error: no answer to the tunnel"});
        if (answer.status() != 200)
            co_return std::unexpected(
                std::vector<std::string>{"proxy refused the tunnel: " + std::to_string(answer.status())});
    }

    SSL* ssl = tls.native_handle();
    // Server name indication carries DNS names only, so none is sent for an IP address.
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
    // This and the expected name have to be set before the handshake, which does the checking.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(host)) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // Tells a rejected certificate from other handshake failures, such as a reset or no common
        // protocol version, for which the verify result is still X509_V_OK.
        const long verified = SSL_get_verify_result(ssl);
        // OpenSSL's error queue belongs to the thread, so entries left behind could be mistaken
        // for the failure of a later TLS call there.
        ERR_clear_error();
        if (verified != X509_V_OK) co_return std::unexpected(verify_failure(verified));
        co_return std::unexpected(std::vector<std::string>{"tls handshake failed: " + ec.message()});
    }

    std::string path = u.path();
    if (u.query()) path += "?" + *u.query();
    RequestFields fields{{"Host", u.port() ? authority : u.host()}};
    // The default applies only when the provider sets no agent of its own; the lookup uses lower
    // case because the names are stored that way.
    if (!target.headers.find("user-agent")) fields.emplace_back("User-Agent", kDesktopUserAgent);
    for (const auto& [name, value] : target.headers.entries) add_field(fields, name, value);
    // Provider headers cannot hold this field or the next three, because add_provider_header
    // refuses those names; each therefore goes out once.
    add_field(fields, "Connection", "Upgrade");
    add_field(fields, "Upgrade", "websocket");
    add_field(fields, "Sec-WebSocket-Version", "13");
    add_field(fields, "Sec-WebSocket-Key", key);
    add_field(fields, "OpenAI-Beta", "responses_websockets=2025-02-04");
    const std::string request = request_head("GET " + path + " HTTP/1.1", fields);
    co_await asio::async_write(tls, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::vector<std::string>{"request failed: " + ec.message()});
    AnswerReader answer(64 * 1024, std::nullopt);
    if (!co_await read_answer(tls, answer))
        co_return std::unexpected(std::vector<std::string>{"no answer: the upgrade was not answered"});
    // The answer ends the check: its body is dropped with the connection.
    socket.close(ec);
    co_return Exchange{answer.status(), answer.headers()};
}

}  // namespace

// Compares exactly, so the name must be passed in lower case. The pointer is valid until the
// entries change.
const std::string* ProviderHeaders::find(std::string_view name) const {
    for (const auto& [n, v] : entries)
        if (n == name) return &v;
    return nullptr;
}

// Each refusal comes before the entries are touched, so a failed call leaves the headers as they
// were.
Status add_provider_header(ProviderHeaders& headers, std::string_view name, std::string_view value) {
    if (name.empty()) return refusal("服务商请求头名称无效。");
    for (char c : name)
        if (!token_char(c)) return refusal("服务商请求头名称无效。");
    const std::string lower = ascii_lower(name);
    // These fields are written by the exchange itself. A second copy from the provider would make
    // the request ambiguous and the result meaningless.
    for (std::string_view reserved : {"host", "connection", "upgrade", "sec-websocket-key", "sec-websocket-version"})
        if (lower == reserved)
            return refusal("服务商自定义请求头覆盖了握手字段，无法安全检测。", RefusalReason::unsupported);
    // Bytes from 0x80 up are allowed, so UTF-8 text passes, while CR and LF are refused because
    // they would break the request head apart.
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return refusal("服务商请求头内容无效。");
    for (auto& [n, v] : headers.entries)
        if (n == lower) {
            // The entry keeps its place in the order; only the value changes.
            v = std::string(value);
            return {};
        }
    headers.entries.emplace_back(lower, std::string(value));
    return {};
}

// An empty bundle is valid and means the system's roots alone, while a bundle that cannot be
// parsed fails before a context is made.
Result<StrictTlsClient> build_strict_tls_client(std::string_view bundle, const StrictTlsEnv& env) {
    std::vector<std::string> blocks;
    if (!bundle.empty()) blocks = TRY(parse_pem_certificate_bundle(bundle));
    bool roots_loaded = false;
    bool extra_loaded = true;
    X509StorePtr store = make_trust_store(env.roots, blocks, roots_loaded, extra_loaded);
    if (!extra_loaded) return refusal("CA 证书无法加载。", RefusalReason::system_unavailable);
    if (!store || !roots_loaded) return refusal("无法建立严格 TLS 检测客户端。", RefusalReason::system_unavailable);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return refusal("无法建立严格 TLS 检测客户端。", RefusalReason::system_unavailable);
    // From here on each early return frees the context through this owner.
    std::shared_ptr<void> owned(ctx, SslCtxFree{});
    // The protocol list in wire form: a length byte, then the 8 characters of "http/1.1". Offering
    // nothing else keeps the server from choosing HTTP/2, which the hand-written request could not
    // use.
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // The two calls report success differently: 1 for the version, 0 for the protocol list.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0)
        return refusal("无法建立严格 TLS 检测客户端。", RefusalReason::system_unavailable);
    // The context takes ownership of the store, hence the release; keeping it in the smart pointer
    // as well would free it twice.
    SSL_CTX_set_cert_store(ctx, store.release());
    // With peer verification on and no callback to override it, a bad chain or name aborts the
    // handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
    return StrictTlsClient{std::move(owned), env};
}

std::string make_websocket_key() { return base64_encode(random_bytes(16)); }

// The key is hashed as its Base64 text, not as the decoded 16 bytes. The 20-byte digest gives 28
// characters.
std::string websocket_accept(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Whole items are compared, so "keep-alive, Upgrade" passes and "upgrade-insecure" does not.
bool header_has_upgrade_token(std::string_view value) {
    return any_list_item(value, [](std::string_view item) { return ascii_iequals(item, "upgrade"); });
}

// All four conditions must hold. The accept value is compared exactly because Base64 is
// case-sensitive, while the upgrade value ignores case but must be that single word. Only the
// connection field is read as a list.
bool verify_websocket_upgrade(int status, const AnswerHeaders& headers, std::string_view expected_accept) {
    if (status != 101) return false;
    const std::string* accept = first_header(headers, "sec-websocket-accept");
    if (accept == nullptr || !visible_ascii(*accept) || *accept != expected_accept) return false;
    const std::string* upgrade = first_header(headers, "upgrade");
    if (upgrade == nullptr || !visible_ascii(*upgrade) || !ascii_iequals(*upgrade, "websocket")) return false;
    const std::string* connection = first_header(headers, "connection");
    return connection != nullptr && visible_ascii(*connection) && header_has_upgrade_token(*connection);
}

// The target and environment are taken by reference and must outlive the task. A failed connection
// is not an error of the call but a result with its class filled in.
async::Task<Result<StrictProbeResult>> probe_strict_tls_websocket(const ProbeTarget& target, std::string extra_ca,
                                                                  const StrictTlsEnv& env) {
    auto client = build_strict_tls_client(extra_ca, env);
    if (!client) co_return fail(std::move(client).error());
    // A new key for each probe ties the expected accept value to this request, so an answer
    // replayed from another handshake does not match.
    const std::string key = make_websocket_key();
    const std::string expected = websocket_accept(key);
    auto work = exchange_upgrade(*client, target, key);
    Outcome outcome = co_await async::on_one_strand(std::move(work));
    StrictProbeResult result;
    // Every failed step ends here, from name resolution to a missing answer, so the upgrade was
    // never judged.
    if (!outcome) {
        result.tls = classify_tls_failure(outcome.error());
        result.websocket = "not_checked";
        result.message = std::string(certificate_class_hint(result.tls));
        co_return result;
    }
    result.tls = "valid";
    if (verify_websocket_upgrade(outcome->status, outcome->headers, expected)) {
        result.websocket = "verified";
        result.message = "严格 TLS 与 WSS 握手通过；未发送内容，未验证旧聊天续聊。";
    } else {
        // The handshake worked but the upgrade was not accepted: a 401 gives "http_401". A 101
        // with a wrong accept value also lands here, as "http_101".
        const std::string code = std::to_string(outcome->status);
        result.websocket = "http_" + code;
        result.message = "TLS 通过，WSS 握手未通过（HTTP " + code + "）；未发送内容。";
    }
    co_return result;
}

}  // namespace kavex::diagnose
