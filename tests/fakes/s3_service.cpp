/*
 * Answers path-style GETs and PUTs of objects held in memory, behind a full AWS Signature Version
 * 4 check, so that a client's signing and its handling of refusals can be tested offline. A
 * request enters through answer(), which verifies the signature first, then splits the target into
 * bucket and key and hands over to get() or put(). The free functions rebuild the canonical
 * request from the request as received. Buckets and the one-shot knobs for the next PUT are shared
 * between request handling and the test's own calls, and m_ guards both. A knob must be set before
 * the PUT it is meant for.
 */
#include "fakes/s3_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <set>
#include <utility>

namespace kavex::fakes {

namespace {

// The high nibble comes first: 0xA7 becomes "a7". Digits are lower case, as SigV4 and S3's ETags
// have them.
std::string hex_text(const unsigned char* bytes, unsigned size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// EVP_Digest sets the real length, so one buffer serves both uses: SHA-256 gives 64 hex digits,
// MD5 gives 32.
std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
    return hex_text(out, size);
}

// Returns the raw digest bytes, not hex, because each step of the signing key takes the previous
// digest as its key. The length is passed on explicitly since a digest may contain zero bytes.
std::string hmac(std::string_view key, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), out, &size);
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into the argument, so the text behind it must outlive it. Blanks inside are
// left alone.
std::string_view blank_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result is never empty. The parts are views into the caller's text.
std::vector<std::string_view> split_at(std::string_view s, char by) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(by);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape counts only with two hex digits after it. Otherwise the percent sign is kept
        // as it stands: "50%" stays "50%". A plus sign is not turned into a space.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// As SigV4 encodes each query name and value: every byte but the unreserved ones.
std::string uri_encoded(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up are valid for isalnum and index the digits
    // correctly. A slash is encoded too, which is why canonical_path() splits before it calls
    // this.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// As S3 reads the path before it checks a signature: each segment decoded,
// then encoded as SigV4 encodes it, whichever bytes the client left unescaped.
std::string canonical_path(std::string_view path) {
    std::string out;
    bool first = true;
    for (std::string_view segment : split_at(path, '/')) {
        if (!first) out += '/';
        first = false;
        // Splitting before decoding keeps an escaped slash inside its segment: "/a%2fb/c~" becomes
        // "/a%2Fb/c~", still two segments. Decoding first also prevents an escaped byte from being
        // escaped twice.
        out += uri_encoded(percent_decoded(segment));
    }
    return out.empty() ? "/" : out;
}

std::string canonical_query(std::string_view query) {
    if (query.empty()) return {};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string_view pair : split_at(query, '&')) {
        const auto eq = pair.find('=');
        // A name without an equals sign gets an empty value, and the equals sign is still written:
        // "b=2&a" becomes "a=&b=2".
        pairs.emplace_back(uri_encoded(percent_decoded(pair.substr(0, eq))),
                           eq == std::string_view::npos ? "" : uri_encoded(percent_decoded(pair.substr(eq + 1))));
    }
    // SigV4 orders the encoded names, so sorting comes after encoding. Equal names are ordered by
    // value.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) out += (out.empty() ? "" : "&") + name + "=" + value;
    return out;
}

// A header's values in canonical form: each trimmed, runs of spaces made one, joined by commas.
std::string canonical_value(const RecordedRequest& r, std::string_view name) {
    std::string out;
    bool first = true;
    for (const auto& [n, v] : r.headers) {
        // The name must come in lower case, as only the request's side is lowered. A header that
        // isn't there gives an empty value.
        if (ascii_lower(n) != name) continue;
        if (!first) out += ',';
        first = false;
        bool space = false;
        for (char c : blank_trimmed(v)) {
            // Only the first space of a run is copied: "a   b" becomes "a b". Repeated headers
            // keep their order of arrival, so values 1 and 2 give "1,2".
            if (c == ' ') {
                if (!space) out += c;
                space = true;
            } else {
                out += c;
                space = false;
            }
        }
    }
    return out;
}

// Each character is replaced once, so the ampersands of the entities are not escaped again. Quotes
// stay, which is enough for element text but not for attributes.
std::string xml_escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::optional<std::time_t> amz_time(std::string_view text) {
    // The fixed shape is checked first, since strptime alone accepts shorter numbers and ignores
    // trailing text. The caller also relies on it when it takes the first eight characters as the
    // day.
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
    std::tm tm{};
    if (!strptime(std::string(text).c_str(), "%Y%m%dT%H%M%SZ", &tm)) return std::nullopt;
    // Reads the fields as UTC. mktime would shift them by the machine's time zone and upset the
    // skew check.
    return timegm(&tm);
}

}  // namespace

S3Service::S3Service(Options options) : options_(std::move(options)) {
    // Indexing creates each bucket empty, so that answer() finds it before anything is stored.
    for (const auto& b : options_.buckets) buckets_[b];
}

// Messages and detail values are escaped because they can echo text from the request. The code and
// the detail names go in as given and must already be valid XML.
Reply S3Service::error(int status, std::string_view code, std::string_view message,
                       const std::vector<std::pair<std::string, std::string>>& details) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                       "</Code><Message>" + xml_escaped(message) + "</Message>";
    for (const auto& [name, value] : details) body += "<" + name + ">" + xml_escaped(value) + "</" + name + ">";
    body += "<RequestId>4442587FB7D0A2F9</RequestId><HostId>kavex-fake-s3</HostId></Error>";
    return Reply::text(status, std::move(body), "application/xml")
        .with_header("x-amz-request-id", "4442587FB7D0A2F9")
        .with_header("Server", "AmazonS3");
}

// Returns nothing when the request is accepted, otherwise the refusal to send. The checks run in
// order and the first failure decides the answer, so a wrong region is reported as such and not as
// a signature mismatch.
std::optional<Reply> S3Service::check_signature(const RecordedRequest& r) const {
    const auto malformed = [](std::string why) {
        return error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed; " + why);
    };
    const auto authorization = r.header("authorization");
    if (!authorization) return error(403, "AccessDenied", "Access Denied");
    constexpr std::string_view algorithm = "AWS4-HMAC-SHA256 ";
    if (!authorization->starts_with(algorithm)) return error(400, "InvalidArgument", "Unsupported Authorization Type");
    std::map<std::string, std::string> fields;
    for (std::string_view part : split_at(std::string_view(*authorization).substr(algorithm.size()), ',')) {
        part = blank_trimmed(part);
        const auto eq = part.find('=');
        // Cut at the first equals sign, so later ones stay in the value. A part without one is
        // ignored, and a repeated field keeps its last value.
        if (eq != std::string_view::npos) fields[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    }
    // The parts point into the map's string. Later lookups in the map may insert entries, but that
    // does not move existing ones.
    const auto credential = split_at(fields["Credential"], '/');
    if (credential.size() != 5 || fields["SignedHeaders"].empty() || fields["Signature"].empty())
        return malformed("the Credential is mal-formed; expecting \"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".");
    const std::string key_id(credential[0]);
    if (key_id != options_.key_id)
        return error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.",
                     {{"AWSAccessKeyId", key_id}});
    const std::string date = r.header("x-amz-date").value_or("");
    const auto when = amz_time(date);
    if (!when) return error(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header");
    // The day in the credential is part of the signing scope, so it must equal the first eight
    // characters of the header: 20250102 for 20250102T030405Z.
    if (credential[1] != std::string_view(date).substr(0, 8))
        return malformed("Invalid credential date. Date is not the same as X-Amz-Date.");
    if (credential[2] != options_.region)
        return error(400, "AuthorizationHeaderMalformed",
                     "The authorization header is malformed; the region '" + std::string(credential[2]) +
                         "' is wrong; expecting '" + options_.region + "'",
                     {{"Region", options_.region}});
    if (credential[3] != "s3" || credential[4] != "aws4_request")
        return malformed("incorrect service \"" + std::string(credential[3]) + "\". This endpoint belongs to \"s3\".");
    const std::time_t now = std::time(nullptr);
    // The difference counts in both directions. Exactly 900 seconds is still accepted, 901 is
    // refused.
    if (std::abs(static_cast<long long>(now - *when)) > 15 * 60) {
        char server_time[32];
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(server_time, sizeof server_time, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return error(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.",
                     {{"RequestTime", date}, {"ServerTime", server_time}, {"MaxAllowedSkewMilliseconds", "900000"}});
    }

    const auto payload = r.header("x-amz-content-sha256");
    if (!payload)
        return error(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256");
    // Hashed even for an unsigned payload, but compared only when the client claims a hash. The
    // canonical request below uses the header's own text in both cases.
    const std::string body_hash = digest_hex(EVP_sha256(), r.body);
    if (*payload != "UNSIGNED-PAYLOAD" && *payload != body_hash)
        return error(400, "XAmzContentSHA256Mismatch",
                     "The provided 'x-amz-content-sha256' header does not match what was computed.",
                     {{"ClientComputedContentSHA256", *payload}, {"S3ComputedContentSHA256", body_hash}});

    const std::string& signed_list = fields["SignedHeaders"];
    const auto names = split_at(signed_list, ';');
    const std::set<std::string_view> signed_names(names.begin(), names.end());
    std::string not_signed;
    // The host and every x-amz- header sent must be among the signed names. Other headers may go
    // unsigned.
    if (!signed_names.contains("host")) not_signed = "host";
    for (const auto& [name, value] : r.headers) {
        const std::string n = ascii_lower(name);
        if (n.starts_with("x-amz-") && !signed_names.contains(n) && not_signed.find(n) == std::string::npos)
            not_signed += (not_signed.empty() ? "" : ",") + n;
    }
    if (!not_signed.empty())
        return error(403, "AccessDenied", "There were headers present in the request which were not signed",
                     {{"HeadersNotSigned", not_signed}});

    // A missing header counts as an empty token, so a token is refused as well when the service is
    // configured without one.
    const auto token = r.header("x-amz-security-token");
    if (token.value_or("") != options_.session_token)
        return error(400, "InvalidToken", "The provided token is malformed or otherwise invalid.");

    const auto question = r.target.find('?');
    std::string canonical = r.method + "\n" + canonical_path(r.target.substr(0, question)) + "\n" +
                            canonical_query(question == std::string::npos ? "" : r.target.substr(question + 1)) + "\n";
    // Names are taken in the order the client listed them, and the same list is repeated below. A
    // listed header that was not sent contributes an empty value, so a signature made over a real
    // value fails.
    for (std::string_view name : names) canonical += std::string(name) + ":" + canonical_value(r, name) + "\n";
    canonical += "\n" + signed_list + "\n" + *payload;
    const std::string scope = date.substr(0, 8) + "/" + options_.region + "/s3/aws4_request";
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + digest_hex(EVP_sha256(), canonical);
    // The signing key is a chain of HMACs: the prefixed secret over the day, then that result over
    // region, service and the closing word. Changing the order changes every signature.
    std::string key = hmac("AWS4" + options_.secret, date.substr(0, 8));
    for (std::string_view step : {std::string_view(options_.region), std::string_view("s3"), std::string_view("aws4_request")})
        key = hmac(key, step);
    const std::string signature = hmac(key, to_sign);
    const std::string expected = hex_text(reinterpret_cast<const unsigned char*>(signature.data()),
                                     static_cast<unsigned>(signature.size()));
    // The refusal carries the string to sign and the canonical request as computed here, so a
    // failing client can be compared with them step by step.
    if (fields["Signature"] != expected)
        return error(403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided. Check your key "
                     "and signing method.",
                     {{"AWSAccessKeyId", key_id},
                      {"StringToSign", to_sign},
                      {"SignatureProvided", fields["Signature"]},
                      {"CanonicalRequest", canonical}});
    return std::nullopt;
}

// Nothing about buckets or keys is revealed before the signature holds. A request refused there
// also leaves the knobs for the next PUT untouched.
Reply S3Service::answer(const RecordedRequest& r) {
    if (auto refused = check_signature(r)) return *refused;
    const std::string path = r.target.substr(0, r.target.find('?'));
    const auto slash = path.find('/', 1);
    // Separators are found before decoding, so escaped slashes stay in the key: "/box/a%2Fb" gives
    // bucket "box" and key "a/b". Without a second slash the key is empty and the request is about
    // the bucket itself, which ends in the 405 below.
    const std::string bucket = percent_decoded(path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    const std::string key = slash == std::string::npos ? "" : percent_decoded(path.substr(slash + 1));
    {
        // Held only for this lookup, because get() and put() lock m_ themselves.
        std::lock_guard lock(m_);
        if (!buckets_.contains(bucket))
            return error(404, "NoSuchBucket", "The specified bucket does not exist", {{"BucketName", bucket}});
    }
    if (!key.empty() && r.method == "GET") return get(bucket, key);
    if (!key.empty() && r.method == "PUT") {
        // The PUT runs in full before its answer is dropped, so an accepted object is stored
        // although the client hears nothing. A PUT that put() refuses uses up the knob too.
        Reply reply = put(r, bucket, key);
        std::lock_guard lock(m_);
        if (std::exchange(lose_next_put_answer_, false)) return Reply::hanging_up();
        return reply;
    }
    return error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.",
                 {{"Method", r.method}, {"ResourceType", key.empty() ? "BUCKET" : "OBJECT"}});
}

Reply S3Service::get(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(m_);
    const auto& objects = buckets_.at(bucket);
    const auto it = objects.find(key);
    if (it == objects.end()) {
        // Without permission to list, S3 does not tell whether a key exists, so a missing object
        // looks like a forbidden one.
        if (!options_.may_list) return error(403, "AccessDenied", "Access Denied");
        return error(404, "NoSuchKey", "The specified key does not exist.", {{"Key", key}});
    }
    return Reply::text(200, it->second, "application/octet-stream")
        .with_header("ETag", "\"" + digest_hex(EVP_md5(), it->second) + "\"")
        .with_header("x-amz-request-id", "4442587FB7D0A2F9")
        .with_header("Server", "AmazonS3");
}

// Expects a bucket that answer() has already found, since at() throws on an unknown one.
Reply S3Service::put(const RecordedRequest& r, const std::string& bucket, const std::string& key) {
    std::function<void(S3Service&)> hook;
    {
        std::lock_guard lock(m_);
        // Taken out before it runs, so it runs once, and a hook that sets another leaves that one
        // for the following PUT.
        hook = std::exchange(before_put_, nullptr);
    }
    // Called without the lock so that it can use the service's own methods. Running before the
    // preconditions are read, it can play a competing writer: if it stores the key, a PUT with
    // If-None-Match "*" then gets 412.
    if (hook) hook(*this);
    // Held from here to the end, so no other write can come between the precondition check and the
    // store.
    std::lock_guard lock(m_);
    if (!options_.may_write) return error(403, "AccessDenied", "Access Denied");
    auto& objects = buckets_.at(bucket);
    const auto it = objects.find(key);
    const std::optional<std::string> etag =
        it == objects.end() ? std::nullopt : std::optional("\"" + digest_hex(EVP_md5(), it->second) + "\"");
    if (auto none = r.header("if-none-match")) {
        // Only the star form, meaning the key must not exist yet, is accepted. An ETag here gets
        // 501.
        if (*none != "*")
            return error(501, "NotImplemented", "A header you provided implies functionality that is not implemented",
                         {{"Header", "If-None-Match"}});
        if (etag)
            return error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                         {{"Condition", "If-None-Match"}});
    }
    if (auto match = r.header("if-match")) {
        // A missing object is answered with 404, not 412, so a client has to handle both when its
        // If-Match fails. The tag is compared exactly, quotes included.
        if (!etag) return error(404, "NoSuchKey", "The specified key does not exist.", {{"Key", key}});
        if (*match != *etag)
            return error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                         {{"Condition", "If-Match"}});
    }
    // Taken only once permission and preconditions have passed, so a refused PUT leaves it set for
    // a later one.
    const auto kept = std::exchange(keep_of_next_put_, std::nullopt);
    // With 3 kept, a body "abcdef" is stored as "abc" and the connection closes. With npos, or a
    // count beyond the body's length, all of it is stored. An existing object is replaced either
    // way.
    objects[key] = r.body.substr(0, kept.value_or(std::string::npos));
    if (kept) return Reply::hanging_up();
    return Reply::empty(200)
        .with_header("ETag", "\"" + digest_hex(EVP_md5(), r.body) + "\"")
        .with_header("x-amz-request-id", "4442587FB7D0A2F9")
        .with_header("Server", "AmazonS3");
}

// Looks straight into the store, without signature or permissions. A missing bucket and a missing
// key both give nothing, while an empty object gives an empty string.
std::optional<std::string> S3Service::object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(m_);
    const auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return std::nullopt;
    const auto it = b->second.find(key);
    return it == b->second.end() ? std::nullopt : std::optional(it->second);
}

// Bypasses signature, permissions and preconditions, replaces what is there, and creates the
// bucket if needed. It takes the lock, so a hook may call it.
void S3Service::put_object(const std::string& bucket, const std::string& key, std::string bytes) {
    std::lock_guard lock(m_);
    buckets_[bucket][key] = std::move(bytes);
}

// Keeping npos bytes means the whole body: the write lands and only its answer is lost. This
// shares one setting with keep_part_of_next_put(), so the later call wins.
void S3Service::drop_answer_to_next_put() { keep_part_of_next_put(std::string::npos); }

void S3Service::keep_part_of_next_put(std::size_t bytes) {
    std::lock_guard lock(m_);
    keep_of_next_put_ = bytes;
}

// Unlike drop_answer_to_next_put(), this also hides a refusal such as 412, as it acts after put()
// has returned.
void S3Service::lose_answer_to_next_put() {
    std::lock_guard lock(m_);
    lose_next_put_answer_ = true;
}

// Replaces a hook that has not run yet; an empty one cancels it.
void S3Service::before_next_put(std::function<void(S3Service&)> hook) {
    std::lock_guard lock(m_);
    before_put_ = std::move(hook);
}

}  // namespace kavex::fakes
