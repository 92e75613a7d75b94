#pragma once
// A failed npm install told as the window tells it: for each registry tried,
// what npm's output says went wrong ("证书未通过验证（SELF_SIGNED_CERT_IN_CHAIN）"),
// then what to check for those causes, in Chinese; npm's own English stays
// at the end, among the details.

#include <string>
#include <string_view>
#include <vector>

namespace kavex::install {

// One registry that failed: its address and the detail of the attempt log
// (npm's output, redacted, or the runner's error such as "command timed out").
struct NpmAttempt {
    std::string registry;
    std::string detail;
};

// The cause npm's output names, in words with npm's code, and what to check.
struct NpmCause {
    std::string words;
    std::string advice;
};
NpmCause npm_failure_cause(std::string_view detail, std::string_view package);

// The detail of an attempt whose npm exited 0 but left no working program.
inline constexpr std::string_view kNpmLeftNoProgram = "npm succeeded but codex --version failed";

// "无法用 npm 安装 <what>，尝试过的 npm 仓库都没有成功：<host>：<cause>；…。<advice>…（<english>）",
// `english` being the attempt log as the technical detail.
std::string npm_install_failure_message(std::string_view what, std::string_view package,
                                        const std::vector<NpmAttempt>& attempts, std::string_view english);

// The first words of that message, for callers that pass it on unchanged.
inline constexpr std::string_view kNpmFailureLead = "无法用 npm 安装 ";

}  // namespace kavex::install
