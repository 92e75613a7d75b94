#include "diagnose/pem_bundle.hpp"

#include <openssl/x509.h>

#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "diagnose/refusal.hpp"

namespace kavex::diagnose {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

std::string without_white_space(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t start = i;
        const char32_t c = utf8_next(body, i);
        if (!is_unicode_space(c)) out.append(body.substr(start, i - start));
    }
    return out;
}

bool one_certificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return false;
    X509_free(cert);
    return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

}  // namespace

Result<std::vector<std::string>> parse_pem_certificate_bundle(std::string_view bytes) {
    if (!json::valid_utf8(bytes)) return refusal("CA 包不是有效 PEM。", RefusalReason::certificate_untrusted);
    if (bytes.find("PRIVATE KEY") != std::string_view::npos)
        return refusal("CA 包包含私钥，已停止；只接受公共证书。", RefusalReason::certificate_untrusted);
    std::vector<std::string> blocks;
    std::size_t at = 0;
    while (true) {
        const std::size_t begin = bytes.find(kBegin, at);
        if (begin == std::string_view::npos) break;
        const std::size_t body = begin + kBegin.size();
        const std::size_t end = bytes.find(kEnd, body);
        if (end == std::string_view::npos) break;
        auto der = base64_decode(without_white_space(bytes.substr(body, end - body)));
        if (!der) return refusal("CA 包证书编码无效。", RefusalReason::certificate_untrusted);
        if (!one_certificate(*der)) return refusal("CA 包含无效证书。", RefusalReason::certificate_untrusted);
        blocks.push_back(std::string(kBegin) + "\n" + base64_encode(*der) + "\n" + std::string(kEnd) + "\n");
        at = end + kEnd.size();
    }
    if (blocks.empty()) return refusal("CA 包没有公共证书。", RefusalReason::certificate_untrusted);
    return blocks;
}

std::string classify_tls_failure(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& t : texts) all += t;
    for (char& c : all)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto has = [&all](std::initializer_list<std::string_view> words) {
        for (auto w : words)
            if (all.find(w) != std::string::npos) return true;
        return false;
    };
    if (has({"notvalidforname", "not valid for name", "hostname"})) return "hostname_mismatch";
    if (has({"expired", "notvalidyet", "not valid yet"})) return "expired";
    if (has({"unknownissuer", "unknown issuer", "unable to get local issuer"})) return "unknown_issuer";
    return "connection_failed";
}

std::string_view certificate_class_hint(std::string_view cls) {
    if (cls == "hostname_mismatch") return "证书域名不匹配，需由站点修正证书。";
    if (cls == "expired") return "证书已过期或尚未生效，不能通过追加 CA 修复。";
    if (cls == "unknown_issuer") return "证书链无法验证到可信根。";
    return "连接未通过，请检查网络、代理和站点状态。";
}

}  // namespace kavex::diagnose
