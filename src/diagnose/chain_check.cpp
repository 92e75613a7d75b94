/*
 * Checks whether a TLS endpoint's certificate chain leads to an existing trusted root, and does
 * the network and OpenSSL work in a child process. check_system_certificate_chain starts the
 * program with a switch and passes the endpoint and time limits in environment variables. In the
 * child, maybe_run_chain_inspector recognizes the switch, runs the inspection on an io_context,
 * prints one JSON report and exits. The inspection handshakes without judging, verifies the served
 * certificates against the roots, fetches missing issuers over plain HTTP and verifies again, then
 * turns the collected errors into one category. The parent parses the report, so both sides must
 * agree on the variable names and the JSON form.
 */
#include "diagnose/chain_check.hpp"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <iostream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/url.hpp"
#include "diagnose/answer_reader.hpp"
#include "diagnose/refusal.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace kavex::diagnose {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUnavailable = "The strict Windows TLS certificate inspector is unavailable.";
constexpr std::uint64_t kAiaBodyCap = 65'536;
// Bounds the rounds of fetching and verifying, so a chain of certificates that keep naming further
// issuers comes to an end.
constexpr int kMaxAiaFetches = 4;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::chrono::milliseconds> env_ms(const char* name) {
    auto text = env_text(name);
    // Nine digits cap the value at 999999999, so the sum below cannot overflow. Missing, empty or
    // malformed text gives nullopt, and the caller then uses its default; "0" is accepted as zero.
    if (!text || text->empty() || text->size() > 9) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return std::chrono::milliseconds(v);
}

bool valid_host(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    bool blank = true;
    for (char c : host) {
        // Line breaks and slashes would let the text carry more than a host name. A name made only
        // of blanks and tabs is refused at the end.
        if (c == '\r' || c == '\n' || c == '/' || c == '\\') return false;
        if (c != ' ' && c != '\t') blank = false;
    }
    return !blank;
}

std::optional<std::uint16_t> valid_port(const std::string& text) {
    // Five digits reach at most 99999, which fits before the range check: "65536" is refused
    // there, and "00443" is read as 443.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Frees the stack and also drops one reference of each certificate in it, so whoever pushes a
// certificate must add a reference first.
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// What the endpoint sent: its leaf first.
struct Served {
    std::vector<X509Ptr> certs;
    std::string failure;  // the message when nothing was served
};

// Both are points in time rather than durations, so time spent on an earlier step shortens what is
// left for the later ones.
struct Limits {
    Clock::time_point connect_by;
    Clock::time_point deadline;
};

asio::awaitable<Served> fetch_served_chain(const std::string& host, std::uint16_t port, Limits limits) {
    auto ex = co_await asio::this_coro::executor;
    Served out;
    // Stays the answer for a failure without a message of its own, such as a failed name lookup or
    // a refused connection. A caller reads it only when no certificate was served.
    out.failure = "TLS certificate-chain inspection did not complete.";
    error_code ec;
    asio::ip::tcp::resolver resolver(ex);
    // No socket timer is running yet, so the lookup is bounded only by the run_until of the
    // io_context.
    auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return out;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);  // judged below, against the roots, once the chain is complete
    asio::ssl::stream<asio::ip::tcp::socket> tls(ex, context);
    SocketDeadline limit(tls.next_layer());
    limit.set(limits.connect_by);
    co_await asio::async_connect(tls.next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && limit.expired()) out.failure = "The TLS endpoint connection timed out.";
    if (ec) co_return out;
    // The server name extension carries host names and not IP literals. A server with several
    // names needs it to choose the right certificate.
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    // The same timer moves from the connect limit to the overall one, so the handshake may use all
    // the time that remains.
    limit.set(limits.deadline);
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && limit.expired()) out.failure = "Strict TLS certificate validation timed out.";
    if (ec) co_return out;
    if (X509* leaf = SSL_get1_peer_certificate(tls.native_handle())) out.certs.emplace_back(leaf);
    // On the client side this list starts with the leaf, which was already added above, so an
    // equal certificate is skipped. The list belongs to the TLS session, so each certificate kept
    // needs its own reference.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(tls.native_handle())) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            if (!out.certs.empty() && X509_cmp(c, out.certs.front().get()) == 0) continue;
            X509_up_ref(c);
            out.certs.emplace_back(c);
        }
    }
    tls.next_layer().close(ec);
    if (out.certs.empty()) out.failure = "Strict certificate validation failed; no certificate was accepted.";
    co_return out;
}

// Every failure gives an empty list, which the caller takes as the end of its search. A redirect
// counts as a failure too, since only status 200 is accepted.
asio::awaitable<std::vector<X509Ptr>> fetch_issuer(const url::Url& address, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<X509Ptr> none;
    error_code ec;
    asio::ip::tcp::resolver resolver(ex);
    const std::string host = bare_host(address.host());
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(address.port_or_known_default().value_or(80)),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return none;
    asio::ip::tcp::socket socket(ex);
    SocketDeadline limit(socket);
    limit.set(deadline);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return none;
    std::string target = address.path();
    if (address.query()) target += "?" + *address.query();
    // The Host header names a port only when the address does, while the connection above falls
    // back to the known default port or 80.
    const std::string authority = address.port() ? address.host() + ":" + std::to_string(*address.port()) : address.host();
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return none;
    AnswerReader answer(8 * 1024, kAiaBodyCap);
    if (!co_await read_answer(socket, answer) || answer.status() != 200) co_return none;
    co_return issuer_certificates(answer.take_body());
}

// The first plain-HTTP CA issuer address of the certificate.
std::optional<url::Url> issuer_address(X509* cert) {
    auto* info = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    if (info == nullptr) return std::nullopt;
    std::optional<url::Url> out;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info) && !out; ++i) {
        ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(info, i);
        // The extension also lists other access methods, such as OCSP responders, and names that
        // are no URI. Both are passed over.
        if (OBJ_obj2nid(d->method) != NID_ad_ca_issuers || d->location->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = d->location->d.uniformResourceIdentifier;
        auto parsed = url::parse(std::string_view(reinterpret_cast<const char*>(uri->data), static_cast<std::size_t>(uri->length)));
        // An https address is skipped because fetch_issuer speaks plain HTTP over a bare socket.
        // The fetched certificate gains no trust from its source: it joins the untrusted ones and
        // must still lead to a root.
        if (parsed && parsed->scheme() == "http" && parsed->has_host()) out = std::move(*parsed);
    }
    AUTHORITY_INFO_ACCESS_free(info);
    return out;
}

// An empty error set is what marks success. With errors, the chain holds whatever part could be
// built, and its last certificate is where the search for an issuer goes on.
struct Verified {
    std::set<int> errors;
    std::vector<X509Ptr> chain;  // leaf first, root last
};

int collect_errors(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* errors = static_cast<std::set<int>*>(X509_STORE_CTX_get_app_data(ctx));
        errors->insert(X509_STORE_CTX_get_error(ctx));
    }
    return 1;  // go on, so that every fault of the chain is seen
}

Verified verify(X509_STORE* store, X509* leaf, const std::vector<X509Ptr>& untrusted, const std::string& host) {
    Verified out;
    CertStack stack(sk_X509_new_null());
    for (const auto& c : untrusted) {
        // The stack's deleter drops a reference for every entry, so without this one the caller's
        // certificates would be freed too early.
        X509_up_ref(c.get());
        sk_X509_push(stack.get(), c.get());
    }
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx == nullptr || X509_STORE_CTX_init(ctx, store, leaf, stack.get()) != 1) {
        out.errors.insert(X509_V_ERR_UNSPECIFIED);
        X509_STORE_CTX_free(ctx);
        return out;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // A wildcard must fill a whole label: "*.bar.test" can match a host, while "f*.bar.test"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(host)) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // The callback receives only the context, so the set travels as its application data. It has
    // to be attached before the verification starts.
    X509_STORE_CTX_set_app_data(ctx, &out.errors);
    X509_STORE_CTX_set_verify_cb(ctx, collect_errors);
    // Because the callback lets verification go on after a fault, a return of 1 does not mean that
    // the chain is good; the set decides. A failure that never reached the callback is added here,
    // so it cannot look like success.
    if (X509_verify_cert(ctx) != 1 && out.errors.empty()) out.errors.insert(X509_STORE_CTX_get_error(ctx));
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) out.chain.emplace_back(sk_X509_value(chain, i));
        sk_X509_free(chain);  // the references now belong to out.chain
    }
    X509_STORE_CTX_free(ctx);
    // OpenSSL keeps its errors in a queue per thread, and leftovers could be mistaken for the
    // result of a later call.
    ERR_clear_error();
    return out;
}

// True only when a missing issuer explains every error. A missing issuer together with an expired
// certificate gives false, since another download would not cure the expiry.
bool issuer_missing(const std::set<int>& errors) {
    if (errors.empty()) return false;
    for (int e : errors)
        if (e != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY && e != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT &&
            e != X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE)
            return false;
    return true;
}

bool any_of(const std::set<int>& errors, std::initializer_list<int> codes) {
    for (int c : codes)
        if (errors.contains(c)) return true;
    return false;
}

// Each certificate once, by its PEM text, in order.
std::string joined_pem(const std::vector<X509*>& certs) {
    std::set<std::string> seen;
    std::string out;
    for (X509* c : certs) {
        std::string pem = certificate_pem(c);
        if (seen.insert(pem).second) out += pem;
    }
    return out;
}

// The host and the roots are taken by value because the coroutine outlives the expression that
// spawns it. The inner coroutines may take references, since this frame stays alive while it
// awaits them.
asio::awaitable<Chain> inspect(std::string host, std::uint16_t port, TrustRoots roots, Limits limits) {
    Chain result{"tls_error", "", "", "TLS certificate-chain inspection did not complete."};
    Served served = co_await fetch_served_chain(host, port, limits);
    if (served.certs.empty()) {
        result.message = served.failure;
        co_return result;
    }
    // The roots are also loaded as single certificates, apart from the store, because a valid
    // result returns their PEM text.
    std::vector<X509Ptr> root_certs = load_root_certificates(roots);
    if (root_certs.empty()) {
        result.message = "No readable existing trusted CA roots were found.";
        co_return result;
    }
    bool roots_loaded = false;
    bool extra_loaded = true;
    X509StorePtr store = make_trust_store(roots, {}, roots_loaded, extra_loaded);
    X509* leaf = served.certs.front().get();
    std::vector<X509Ptr> untrusted;
    for (std::size_t i = 1; i < served.certs.size(); ++i) {
        X509_up_ref(served.certs[i].get());
        untrusted.emplace_back(served.certs[i].get());
    }
    Verified checked = verify(store.get(), leaf, untrusted, host);
    std::set<std::string> fetched;
    for (int round = 0; round < kMaxAiaFetches && issuer_missing(checked.errors) && !checked.chain.empty(); ++round) {
        auto address = issuer_address(checked.chain.back().get());
        // An address seen before ends the loop, because fetching the same issuer again would bring
        // nothing new.
        if (!address || !fetched.insert(address->href()).second || Clock::now() >= limits.deadline) break;
        auto issuers = co_await fetch_issuer(*address, limits.deadline);
        if (issuers.empty()) break;
        for (auto& c : issuers) untrusted.push_back(std::move(c));
        checked = verify(store.get(), leaf, untrusted, host);
    }
    const auto& e = checked.errors;
    // The first matching group wins, so the order sets the priority: a chain that is both expired
    // and without a known issuer is reported as "expired", and a wrong host name outranks both.
    if (any_of(e, {X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH})) {
        result = {"hostname_mismatch", "", "", "The certificate does not cover the configured hostname."};
    } else if (any_of(e, {X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID})) {
        result = {"expired", "", "", "A certificate is expired or not yet valid."};
    } else if (any_of(e, {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
                          X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
                          X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_CERT_UNTRUSTED})) {
        result = {"unknown_issuer", "", "", "The issuer chain cannot be verified to an existing trusted root."};
    } else if (!e.empty()) {
        result = {"tls_error", "", "", "Strict certificate-chain validation failed."};
    } else if (checked.chain.size() < 2) {
        result = {"tls_error", "", "", "Strict certificate validation failed; no certificate was accepted."};
    } else {
        std::vector<X509*> intermediates;
        // Leaves out the leaf and the root: a chain of 4 visits indexes 1 and 2, and a chain of 2
        // visits none.
        for (std::size_t i = 1; i + 1 < checked.chain.size(); ++i) {
            if (!is_certificate_authority(checked.chain[i].get())) {
                result = {"tls_error", "", "", "A chain certificate is not a certificate authority."};
                co_return result;
            }
            intermediates.push_back(checked.chain[i].get());
        }
        // All loaded roots are returned, not just the one that ended this chain. The pointers are
        // borrowed from root_certs, which lives until the text has been built.
        std::vector<X509*> all_roots;
        for (const auto& r : root_certs) all_roots.push_back(r.get());
        result = {"valid", joined_pem(intermediates), joined_pem(all_roots),
                  "Hostname and certificate chain verified against existing Windows trust."};
    }
    co_return result;
}

}  // namespace

// Bad input still yields a report: without a usable host and port the "unavailable" result goes
// out and no connection is tried.
std::string run_chain_inspector() {
    Chain result{"tls_error", "", "", std::string(kUnavailable)};
    const std::string host = env_text("KAVEX_TLS_HOST").value_or("");
    const auto port = valid_port(env_text("KAVEX_TLS_PORT").value_or(""));
    if (valid_host(host) && port) {
        TrustRoots roots;
        if (auto file = env_text("KAVEX_TLS_ROOTS"); file && !file->empty()) roots.file = *file;
        const auto start = Clock::now();
        // Both limits count from the same start, so with the defaults the connection must stand
        // after 5 s, name lookup included, and all the work must end after 19 s. The loop gets one
        // second more, so that a step cut off at the deadline can still report its own message.
        const Limits limits{start + env_ms("KAVEX_TLS_CONNECT_MS").value_or(5000ms),
                            start + env_ms("KAVEX_TLS_DEADLINE_MS").value_or(19000ms)};
        result.message = "TLS certificate-chain inspection did not complete.";
        try {
            // Held by pointer so that the context can be released without running its destructor.
            auto io = std::make_unique<asio::io_context>();
            asio::co_spawn(*io, inspect(bare_host(host), *port, roots, limits), [&result](std::exception_ptr e, Chain c) {
                // An exception leaves the prepared "did not complete" result in place.
                if (!e) result = std::move(c);
            });
            // A step that outlives the deadline is abandoned with the result as it stands.
            io->run_until(limits.deadline + 1s);
            // A name lookup still blocked in the system would hold the context's
            // end (and the report) back: the child ends right after, so it is left.
            if (!io->stopped()) (void)io.release();
        } catch (...) {
            // Nothing of an exception reaches the report: it could name the endpoint.
        }
    }
    return json::to_compact(result).value_or(std::string());
}

// Returns at once when the switch is absent. With the switch it does not return, so code after the
// call runs only in a normal start.
void maybe_run_chain_inspector(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != kChainInspectorSwitch) return;
    const std::string report = run_chain_inspector();
    std::cout << report << std::flush;
    // Skips destructors and exit handlers, which could wait for a lookup that is still blocked;
    // that is why the output is flushed by hand. The status is 0 for a bad chain too, as the
    // verdict is in the report.
    std::_Exit(0);
}

// Tries one DER certificate, then PEM text, then a PKCS#7 bundle, and returns the first form that
// yields something. Anything else gives an empty list.
std::vector<X509Ptr> issuer_certificates(std::string_view body) {
    std::vector<X509Ptr> out;
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    if (X509* der = d2i_X509(nullptr, &p, static_cast<long>(body.size()))) {
        out.emplace_back(der);
        return out;
    }
    ERR_clear_error();
    out = read_pem_certificates(body);
    if (!out.empty()) return out;
    // A d2i call may move the pointer it is given, so the next attempt sets it back to the first
    // byte.
    p = reinterpret_cast<const unsigned char*>(body.data());
    if (PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(body.size()))) {
        if (PKCS7_type_is_signed(p7) && p7->d.sign && p7->d.sign->cert)
            for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
                X509* c = sk_X509_value(p7->d.sign->cert, i);
                // The certificates belong to the PKCS#7 object, which is freed below, so each one
                // kept needs a reference of its own.
                X509_up_ref(c);
                out.emplace_back(c);
            }
        PKCS7_free(p7);
    }
    ERR_clear_error();
    return out;
}

// An expired or untrusted chain is still a successful call: the verdict is in the returned Chain,
// and the caller must look at it. A refusal means that the check itself gave no usable answer.
Result<Chain> check_system_certificate_chain(const std::string& host, std::uint16_t port, const ChainCheckEnv& env) {
    std::filesystem::path program;
    if (env.program) {
        program = *env.program;
    } else {
        auto self = platform::canonical_path("/proc/self/exe");
        if (!self) return refusal("系统证书链检查超时或无法运行。", RefusalReason::system_unavailable);
        program = *self;
    }
    platform::ChildCommand command = platform::new_hidden_command(program);
    command.arg(std::string(kChainInspectorSwitch));
    command.set_env("KAVEX_TLS_HOST", host);
    command.set_env("KAVEX_TLS_PORT", std::to_string(port));
    if (env.roots.file) command.set_env("KAVEX_TLS_ROOTS", env.roots.file->string());
    else command.remove_env("KAVEX_TLS_ROOTS");
    command.set_env("KAVEX_TLS_CONNECT_MS", std::to_string(env.connect_timeout.count()));
    command.set_env("KAVEX_TLS_DEADLINE_MS", std::to_string(env.deadline.count()));
    command.standard_input = platform::Stdio{platform::StdioKind::null_device, -1};
    // This limit covers the whole life of the child. It has to leave room for the deadline passed
    // above plus the extra second of the loop, or the child is cut off before it reports.
    auto ran = platform::run_command_with_limits(command, env.time_limit);
    if (!ran) return refusal("系统证书链检查超时或无法运行。", RefusalReason::system_unavailable);
    if (ran->status != 0) return refusal("系统证书链检查失败，未修改信任配置。", RefusalReason::certificate_untrusted);
    auto chain = read_chain(ran->stdout_bytes);
    if (!chain) return refusal("系统证书链检查没有返回有效结果。", RefusalReason::system_unavailable);
    return std::move(*chain);
}

}  // namespace kavex::diagnose
