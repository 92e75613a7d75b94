/*
 * Puts a remote's credentials on a request: a Basic header for kinds other than "s3", a Signature
 * Version 4 for "s3". For S3 the path is escaped, and the host, date, payload hash and any session
 * token become headers before signing, because the signature covers the headers present at that
 * moment. The signer builds a canonical text of the request, hashes it into a second text and
 * signs that with a key derived step by step from the secret. Strings that held the password or
 * signing keys are wiped after use.
 */
#include "backup/remote_auth.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace kavex::backup {

namespace {

// Narrower than valid_header_value, which also lets bytes from 0x80 up through. The cast matters
// where char is signed: such bytes would otherwise compare as negative.
bool visible_text(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

// The result is a view into the caller's text, and blanks inside the value stay as they are.
std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX".
std::string uri_encode(std::string_view bytes) {
    // Upper-case digits are part of the signature's rules: "%2f" in place of "%2F" would give
    // another hash. A slash is escaped too, which is why a path has to be split into segments
    // before it comes here.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// S3 encodes each segment of the object's name once, from the name itself:
// the URL's own escapes are undone first, so a sub-delimiter such as "(" or
// "$" that the URL leaves as it is reaches the signature as "%28", which is
// what the server computes from the name it reads in the request line.
std::string canonical_uri(const url::Url& url) {
    const std::string& path = url.path();
    if (path.empty()) return "/";
    std::string out;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t slash = path.find('/', start);
        // Each slash is copied by itself, so "/a//b" keeps its empty segment and a trailing slash
        // survives.
        if (slash == start) {
            out += '/';
            start += 1;
            continue;
        }
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        // Decoding comes after the split, so an escaped slash inside a segment does not divide it:
        // "/a%2Fb/(c)" becomes "/a%2Fb/%28c%29".
        out += uri_encode(url::percent_decode(std::string_view(path).substr(start, end - start)));
        start = end;
    }
    return out;
}

std::string canonical_query(const url::Url& url) {
    std::vector<std::pair<std::string, std::string>> pairs = url.query_pairs();
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        // The "=" is written even for an empty value, so after the first pair the text is never
        // empty and this test is enough to place the separators.
        if (!out.empty()) out += '&';
        out += uri_encode(name);
        out += '=';
        out += uri_encode(value);
    }
    return out;
}

// Returns the 32 raw bytes, not hexadecimal, because each result is the key of the next step. They
// may include zero bytes, hence the explicit size.
std::string hmac(std::string_view key, std::string_view text) {
    const Sha256Digest d = hmac_sha256(key, text);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Offset 0 makes this UTC, as the "Z" says. The zero padding keeps the widths fixed, so the first
// eight characters are the day that sign_v4 cuts out.
std::string request_date(SystemTime now) {
    const CivilTime t = civil_time(now, 0);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Replaces the first header of that name, whatever its case, instead of adding a second one. The
// signer takes the first value it finds for a name, so that is the value that must be current.
void set_header(http::HeaderList& headers, std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (http::header_name_equals(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

// The text and the parsed URL come from the same object and so agree. The body is left unset, and
// the secrets mark is set even when a remote without a username added no credentials.
http::Request made_request(http::Method method, const url::Url& url, http::HeaderList headers) {
    http::Request r;
    r.method = method;
    r.url = url.href();
    r.parsed_url = url;
    r.headers = std::move(headers);
    r.holds_secrets = true;
    return r;
}

}  // namespace

// Carriage return, line feed and zero bytes fail, so a value that passes cannot end its header
// line early. An empty value passes.
bool valid_header_value(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7F);
    });
}

// The work goes in four steps: the canonical request, the text to sign, the signing key and the
// header value. The caller's header list must already be complete, since a header added later is
// not covered.
SigV4 sign_v4(std::string_view method, const url::Url& url, const http::HeaderList& headers,
              std::string_view payload_hash, std::string_view date, std::string_view region,
              std::string_view access_key_id, std::string_view secret_access_key) {
    // Names in byte order, each once, with the first value given for it.
    std::vector<std::pair<std::string, std::string_view>> named;
    for (const auto& h : headers) {
        std::string name = ascii_lower(h.name);
        if (std::none_of(named.begin(), named.end(), [&](const auto& n) { return n.first == name; }))
            named.emplace_back(std::move(name), h.value);
    }
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string canonical_headers;
    std::string signed_headers;
    for (const auto& [name, value] : named) {
        // A host header becomes a line such as "host:" followed by its value, and its name also
        // joins the list separated by semicolons. Both are built in one pass so that their order
        // is the same.
        canonical_headers += name;
        canonical_headers += ':';
        if (visible_text(value)) canonical_headers += trim_blanks(value);
        canonical_headers += '\n';
        if (!signed_headers.empty()) signed_headers += ';';
        signed_headers += name;
    }

    SigV4 out;
    // The canonical headers already end in a line feed, so the one after them in the format makes
    // the blank line that must stand before the signed names.
    out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri(url), canonical_query(url),
                                        canonical_headers, signed_headers, payload_hash);
    const std::string_view stamp = date.substr(0, 8);
    // The scope names the same day, region and service that the key below is derived from; a
    // change to one without the other would make the signature fail.
    const std::string scope = fmt::format("{}/{}/s3/aws4_request", stamp, region);
    out.string_to_sign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date, scope, sha256_hex(out.canonical_request));
    // The key is a chain: "AWS4" plus the secret keys the day, that result keys the region, then
    // "s3", then "aws4_request". Each link is wiped once the next one exists.
    std::string key = "AWS4";
    append_wiped(key, secret_access_key);
    std::string signing = hmac(key, stamp);
    wipe_string(key);
    for (std::string_view part : {region, std::string_view("s3"), std::string_view("aws4_request")}) {
        std::string next = hmac(signing, part);
        wipe_string(signing);
        signing = std::move(next);
    }
    // Only this last result is written in hexadecimal; the links before it are used as raw bytes.
    out.signature = encode_hex(hmac_sha256(signing, out.string_to_sign));
    wipe_string(signing);
    out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                    access_key_id, scope, signed_headers, out.signature);
    return out;
}

Result<http::Request> build_remote_request(const Remote& remote, http::Method method, const url::Url& url,
                                           std::string_view body, http::HeaderList headers, const Clock& clock) {
    if (remote.kind != "s3") {
        // Without a username no authorization header is added, and the request goes out with the
        // caller's headers as they are.
        if (!remote.username.empty()) {
            std::string pair = remote.username;
            pair += ':';
            append_wiped(pair, remote.password.view());
            std::string value = "Basic " + base64_encode(pair);
            // The joined text holds the password in clear, so it is wiped as soon as its base64
            // form exists.
            wipe_string(pair);
            set_header(headers, "authorization", std::move(value));
        }
        return made_request(method, url, std::move(headers));
    }

    if (!remote.session_token.empty()) {
        if (!valid_header_value(remote.session_token.view()))
            return refuse(kS3SessionTokenInvalid, RefusalReason::input_invalid);
        // Set before the signing, so that the token is among the signed headers.
        set_header(headers, "x-amz-security-token", remote.session_token.str());
    }
    // The path goes out as it is signed, every byte of each segment but the
    // unreserved ones escaped: a server then reads the same name whether or
    // not it normalises the request line before it checks the signature.
    url::Url sent = url;
    // Signing computes the canonical path again from this URL. That changes nothing: "%28" is
    // decoded to "(" and escaped to "%28" once more. An opaque path is left alone.
    if (!sent.has_opaque_path() && !sent.set_path(canonical_uri(url)))
        return refuse(kS3SignatureFieldInvalid, RefusalReason::input_invalid);
    // The signature holds for exactly these bytes, so the caller must attach the same body
    // afterwards.
    const std::string payload_hash = sha256_hex(body);
    // The clock is read once, because the date header and the signature must carry the same
    // second.
    const std::string date = request_date(clock.now());
    std::string host = url.host();
    // The port joins the host only when the URL holds one, as in "host:9000".
    if (url.port()) host += ":" + std::to_string(*url.port());
    if (!valid_header_value(host)) return refuse(kS3SignatureFieldInvalid, RefusalReason::input_invalid);
    set_header(headers, "host", std::move(host));
    set_header(headers, "x-amz-date", date);
    set_header(headers, "x-amz-content-sha256", payload_hash);
    SigV4 signed_v4 = sign_v4(http::method_name(method), sent, headers, payload_hash, date, remote.region,
                              remote.access_key_id, remote.secret_access_key.view());
    // The region and the access key id were not checked on their own. They are part of this value,
    // so a line feed in either is refused here.
    if (!valid_header_value(signed_v4.authorization))
        return refuse(kS3SignatureFieldInvalid, RefusalReason::input_invalid);
    // Added after the signing, since a signature cannot cover the header that carries it.
    set_header(headers, "authorization", std::move(signed_v4.authorization));
    return made_request(method, sent, std::move(headers));
}

}  // namespace kavex::backup
