#include "install/npm_failure.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.hpp"

namespace kavex::install {

namespace {

enum class Kind : unsigned char { certificate, name, timeout, connection, missing, refused, permission, disk, server, no_program, other };

// npm's error codes (the "code" line of its output, which npm 6 to 8 start
// with "npm ERR!" and npm 9 on with "npm error"), by what the user can do.
struct Known {
    std::string_view code;
    Kind kind;
};
constexpr std::array kKnown{
    Known{"SELF_SIGNED_CERT_IN_CHAIN", Kind::certificate},
    Known{"DEPTH_ZERO_SELF_SIGNED_CERT", Kind::certificate},
    Known{"UNABLE_TO_GET_ISSUER_CERT_LOCALLY", Kind::certificate},
    Known{"UNABLE_TO_GET_ISSUER_CERT", Kind::certificate},
    Known{"UNABLE_TO_VERIFY_LEAF_SIGNATURE", Kind::certificate},
    Known{"CERT_HAS_EXPIRED", Kind::certificate},
    Known{"CERT_NOT_YET_VALID", Kind::certificate},
    Known{"CERT_UNTRUSTED", Kind::certificate},
    Known{"CERT_REVOKED", Kind::certificate},
    Known{"CERT_SIGNATURE_FAILURE", Kind::certificate},
    Known{"ERR_TLS_CERT_ALTNAME_INVALID", Kind::certificate},
    Known{"ENOTFOUND", Kind::name},
    Known{"EAI_AGAIN", Kind::name},
    Known{"EAI_FAIL", Kind::name},
    Known{"ETIMEDOUT", Kind::timeout},
    Known{"ESOCKETTIMEDOUT", Kind::timeout},
    Known{"ERR_SOCKET_TIMEOUT", Kind::timeout},
    Known{"ECONNREFUSED", Kind::connection},
    Known{"ECONNRESET", Kind::connection},
    Known{"EHOSTUNREACH", Kind::connection},
    Known{"ENETUNREACH", Kind::connection},
    Known{"EPIPE", Kind::connection},
    Known{"E404", Kind::missing},
    Known{"ETARGET", Kind::missing},
    Known{"E401", Kind::refused},
    Known{"E403", Kind::refused},
    Known{"ENEEDAUTH", Kind::refused},
    Known{"EACCES", Kind::permission},
    Known{"EPERM", Kind::permission},
    Known{"EROFS", Kind::permission},
    Known{"ENOSPC", Kind::disk},
    Known{"EDQUOT", Kind::disk},
    Known{"E500", Kind::server},
    Known{"E502", Kind::server},
    Known{"E503", Kind::server},
    Known{"E504", Kind::server},
};

// The word after `key` on a line of npm's error block ("npm error code E404").
std::optional<std::string> npm_field(std::string_view detail, std::string_view key) {
    for (std::string_view lead : {"npm error ", "npm ERR! "}) {
        const std::string wanted = std::string(lead) + std::string(key) + " ";
        for (std::size_t at = detail.find(wanted); at != std::string_view::npos; at = detail.find(wanted, at + 1)) {
            if (at != 0 && detail[at - 1] != '\n') continue;
            std::string_view rest = detail.substr(at + wanted.size());
            rest = rest.substr(0, rest.find('\n'));
            rest = trim_unicode_space(rest);
            if (!rest.empty()) return std::string(rest);
        }
    }
    return std::nullopt;
}

struct Found {
    Kind kind = Kind::other;
    std::string code;
};

Found classify(std::string_view detail) {
    if (detail == kNpmLeftNoProgram) return {Kind::no_program, {}};
    if (detail == "command timed out") return {Kind::timeout, {}};
    const std::optional<std::string> code = npm_field(detail, "code");
    if (code) {
        for (const auto& k : kKnown)
            if (k.code == *code) return {k.kind, *code};
        // npm names a network failure's cause in errno when its code is generic.
        if (auto errno_word = npm_field(detail, "errno"))
            for (const auto& k : kKnown)
                if (k.code == *errno_word) return {k.kind, *errno_word};
        if (code->size() == 4 && code->starts_with("E5")) return {Kind::server, *code};
        return {Kind::other, *code};
    }
    // An npm too old or too odd for a code line: its codes in its words.
    for (const auto& k : kKnown)
        if (detail.find(k.code) != std::string_view::npos) return {k.kind, std::string(k.code)};
    // "npm ERR! 503 Service Unavailable - GET …": the registry's HTTP status.
    for (std::string_view lead : {"npm error ", "npm ERR! "})
        for (std::size_t at = detail.find(lead); at != std::string_view::npos; at = detail.find(lead, at + 1)) {
            const std::string_view rest = detail.substr(at + lead.size());
            if (rest.size() < 4 || rest[3] != ' ' || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) {
                    return c >= '0' && c <= '9';
                }))
                continue;
            const std::string code = "E" + std::string(rest.substr(0, 3));
            if (code == "E404") return {Kind::missing, code};
            if (code == "E401" || code == "E403") return {Kind::refused, code};
            if (code.starts_with("E5")) return {Kind::server, code};
        }
    return {Kind::other, {}};
}

std::string with_code(std::string words, const std::string& code) {
    return code.empty() ? words : words + "（" + code + "）";
}

constexpr std::string_view kNetworkAdvice =
    "请检查网络连接和代理设置（npm 使用它的 proxy、https-proxy 设置或 HTTPS_PROXY 环境变量）后重试。";
// Says all the network advice says, and DNS besides: one failure that gives
// both says only this.
constexpr std::string_view kNameAdvice =
    "请检查网络连接和 DNS 设置，以及代理设置（npm 使用它的 proxy、https-proxy 设置或 HTTPS_PROXY 环境变量）后重试。";

// The registry's address without its scheme: "registry.npmmirror.com".
std::string registry_name(const std::string& registry) {
    constexpr std::string_view scheme = "https://";
    return registry.starts_with(scheme) ? registry.substr(scheme.size()) : registry;
}

}  // namespace

NpmCause npm_failure_cause(std::string_view detail, std::string_view package) {
    const Found f = classify(detail);
    switch (f.kind) {
        case Kind::certificate:
            return {with_code("服务器的证书未通过 npm 的验证", f.code),
                    "网络中如有替换证书的代理或安全软件，请把它的根证书加入系统信任，或用 npm 的 cafile 设置指定它"
                    "（npm config set cafile 证书文件路径）；也可以换一个网络后重试。"};
        case Kind::name:
            return {with_code("找不到这个服务器（域名无法解析）", f.code), std::string(kNameAdvice)};
        case Kind::timeout:
            return {f.code.empty() ? std::string("npm 在时限内没有完成") : with_code("连接超时", f.code),
                    std::string(kNetworkAdvice)};
        case Kind::connection: return {with_code("连接被拒绝或中断", f.code), std::string(kNetworkAdvice)};
        case Kind::missing:
            return {with_code("仓库中没有 " + std::string(package) + " 或它所需的版本", f.code),
                    "请确认这个仓库地址是一个完整的 npm 仓库（自己指定的仓库也要镜像 " + std::string(package) +
                        "），或稍后再试。"};
        case Kind::refused:
            return {with_code("仓库拒绝了访问", f.code),
                    "请检查 ~/.npmrc 中为这个仓库保存的登录信息，或改用其他仓库。"};
        case Kind::permission: {
            const std::optional<std::string> path = npm_field(detail, "path");
            return {with_code(path ? "没有写入 " + utf8_lossy(*path) + " 的权限" : std::string("没有写入安装文件夹的权限"),
                              f.code),
                    "请确认安装文件夹属于当前用户且可写，改正后重试。"};
        }
        case Kind::disk: return {with_code("磁盘空间不足", f.code), "请清理磁盘空间后重试。"};
        case Kind::server: return {with_code("仓库暂时不可用", f.code), "请稍后重试。"};
        case Kind::no_program:
            return {"npm 报告安装完成，但装好的 codex 无法运行",
                    "请在终端中运行 codex --version 查看原因，或删除安装文件夹中的 @openai/codex 后重试。"};
        case Kind::other: break;
    }
    return {with_code("npm 安装失败", f.code), "请展开技术信息查看 npm 的输出。"};
}

std::string npm_install_failure_message(std::string_view what, std::string_view package,
                                        const std::vector<NpmAttempt>& attempts, std::string_view english) {
    std::string out = std::string(kNpmFailureLead) + std::string(what) + "，尝试过的 npm 仓库都没有成功：";
    std::vector<std::string> advice;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const NpmCause cause = npm_failure_cause(attempts[i].detail, package);
        out += (i ? "；" : "") + registry_name(attempts[i].registry) + "：" + cause.words;
        if (std::find(advice.begin(), advice.end(), cause.advice) == advice.end()) advice.push_back(cause.advice);
    }
    out += "。";
    if (std::find(advice.begin(), advice.end(), kNameAdvice) != advice.end())
        std::erase(advice, std::string(kNetworkAdvice));
    for (const auto& a : advice) out += a;
    return out + raw_detail_tail(english);
}

}  // namespace kavex::install
