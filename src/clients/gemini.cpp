/*
 * Builds Gemini CLI's settings and env texts for API-key sign-in, finds a launcher that answers,
 * and installs the npm package when none does. The config builder is plain text work and shares no
 * state with the rest. Detection gathers launcher paths and runs them one by one until one prints
 * a version. Installation begins with that same detection, lets npm fill a prefix under the
 * runtime folder, writes a launcher into the tool folder, and detects once more, so it reports
 * success only after some launcher has really run.
 */
#include "clients/gemini.hpp"

#include <array>
#include <filesystem>

#include "clients/client_files.hpp"
#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/text_units.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;

// The order is tied to the values array in build_gemini_config, which pairs name i with value i.
// Reordering one alone would write, for example, the model under GOOGLE_GEMINI_BASE_URL.
constexpr std::array<std::string_view, 4> kManagedEnvKeys = {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL",
                                                               "GEMINI_MODEL", "GOOGLE_GENAI_USE_VERTEXAI"};
constexpr std::string_view kEnvEncoding = "Gemini 环境配置编码无效。";

bool is_managed_env_key(std::string_view key) {
    for (auto k : kManagedEnvKeys)
        if (k == key) return true;
    return false;
}

// Values are written between single quotes on one line: a line feed would split the line and a '
// would end the quoting early. Nothing is escaped, so a value holding one of these characters is
// refused whole.
bool env_value_ok(std::string_view value) {
    if (has_control_character(value)) return false;
    return value.find_first_of("$'\\`") == std::string_view::npos;
}

// The first white-space separated piece that is a version once every leading "v" is gone.
std::optional<std::string> version_in(std::string_view output) {
    // The scan runs on a repaired copy because a process may print bytes that are not UTF-8. rest
    // and piece are views into text, so the result is built as a string of its own.
    std::string text = utf8_lossy(output);
    std::string_view rest = text;
    // Each round drops leading spaces, cuts one piece and tries it. For "gemini-cli v0.9.1" the
    // first piece is no version, and the second loses its "v" and gives 0.9.1.
    while (!rest.empty()) {
        std::size_t i = 0;
        while (i < rest.size()) {
            // utf8_next moves next past a whole character; i follows only once that character
            // proved to be a space, so the first character of the piece is not swallowed.
            std::size_t next = i;
            if (!is_unicode_space(utf8_next(rest, next))) break;
            i = next;
        }
        rest.remove_prefix(i);
        std::size_t end = 0;
        while (end < rest.size()) {
            std::size_t next = end;
            if (is_unicode_space(utf8_next(rest, next))) break;
            end = next;
        }
        std::string_view piece = rest.substr(0, end);
        rest.remove_prefix(end);
        while (piece.starts_with('v')) piece.remove_prefix(1);
        if (auto v = parse_semver(piece)) return semver_text(*v);
    }
    return std::nullopt;
}

// A failed start, a non-zero exit and output without a version all give nullopt, so
// detect_gemini_cli simply goes on to its next candidate.
std::optional<std::string> ask_version(const fs::path& candidate, const GeminiHost& host) {
    auto command = platform::new_hidden_command(candidate);
    command.arg("--version");
    command.replace_env(install::node_tool_environment(candidate.string(), host.tools));
    // With the null device as input, a launcher that asks a question reads end of file at once
    // instead of waiting for an answer until the time limit.
    command.standard_input.kind = platform::StdioKind::null_device;
    auto run = platform::run_command_with_limits(command, host.version_limit);
    if (!run || run->status != 0) return std::nullopt;
    return version_in(run->stdout_bytes);
}

}  // namespace

// All shape checks on the settings come before the first edit, and members other than the ones set
// here are carried over unchanged.
Result<GeminiTexts> build_gemini_config(const std::optional<std::string>& settings,
                                        const std::optional<std::string>& env, std::string_view base_url,
                                        std::string_view key, std::string_view model) {
    json::Object root = TRY(parse_client_json_object(settings));
    // An absent member passes, but a present one must be an object because as_object_mut below
    // depends on it. {"model":"x"} is therefore refused, not overwritten.
    for (std::string_view member : {"security", "model"})
        if (const json::Value* v = root.find(member); v && !v->is_object())
            return fail(refusal("Gemini 配置字段类型无效。"));
    if (const json::Value* security = root.find("security"))
        if (const json::Value* auth = security->get("auth"); auth && !auth->is_object())
            return fail(refusal("Gemini 认证配置类型无效。"));
    // A sign-in type enforced by the user's settings would contradict the selectedType written
    // below. A missing or non-string enforcedType does not block.
    if (const json::Value* security = root.find("security"))
        if (const json::Value* auth = security->get("auth"))
            if (const json::Value* enforced = auth->get("enforcedType");
                enforced && enforced->is_string() && *enforced->if_string() != "gemini-api-key")
                return fail(refusal("Gemini 已强制使用其他认证方式，请先解除对应设置。"));

    // Each level is created only when missing, so neighbours survive:
    // {"security":{"auth":{"a":1}}} keeps "a" beside the new selectedType.
    if (!root.contains("security")) root.insert_or_assign("security", json::Value::object());
    json::Object& security = root.find("security")->as_object_mut();
    if (!security.contains("auth")) security.insert_or_assign("auth", json::Value::object());
    security.find("auth")->as_object_mut().insert_or_assign("selectedType", json::Value("gemini-api-key"));
    if (!root.contains("model")) root.insert_or_assign("model", json::Value::object());
    root.find("model")->as_object_mut().insert_or_assign("name", json::Value(model));

    std::string_view env_text = env ? std::string_view(*env) : std::string_view();
    if (!platform::is_valid_utf8(env_text)) return fail(refusal(kEnvEncoding));
    std::string out;
    bool first = true;
    // Lines of managed keys are dropped wherever they stand, duplicates included, and written
    // afresh at the end. "A=1\nGEMINI_MODEL=x\nB=2" becomes "A=1\nB=2\n" followed by the four
    // managed lines.
    for (std::string_view line : split_env_lines(env_text)) {
        if (is_managed_env_key(env_line_key(line))) continue;
        // The flag is needed because out.empty() cannot tell "no line yet" from "the first kept
        // line was blank"; testing out instead would lose a leading blank line.
        if (!first) out.push_back('\n');
        out.append(line);
        first = false;
    }
    if (!out.empty()) out.push_back('\n');
    const std::array<std::string_view, 4> values = {key, base_url, model, "false"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!env_value_ok(values[i])) return fail(refusal("Gemini 配置值包含不支持的字符。"));
        out += std::string(kManagedEnvKeys[i]) + "='" + std::string(values[i]) + "'\n";
    }
    return GeminiTexts{write_json_value_pretty(json::Value(std::move(root))), std::move(out)};
}

std::string_view gemini_launcher_name(install::PathStyle style) {
    return style == install::PathStyle::windows ? "gemini.cmd" : "gemini";
}

// An empty piece is skipped because joining it with the name gives a relative path, which would be
// looked up in the current directory.
std::optional<fs::path> find_in_path_dirs(std::string_view path_value, std::string_view file_name,
                                          install::PathStyle style) {
    for (const auto& dir : install::split_path_list(path_value, style)) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / file_name;
        if (is_regular_path(candidate)) return candidate;
    }
    return std::nullopt;
}

// The program's own launcher is asked first, then those on the tool PATH in order. A candidate
// that gives no version is passed over, so a broken one does not hide a working one behind it.
Detection detect_gemini_cli(const GeminiHost& host) {
    const std::string_view name = gemini_launcher_name(host.tools.style);
    std::vector<fs::path> candidates;
    if (fs::path own = bin_dir() / name; is_regular_path(own)) candidates.push_back(own);
    for (const auto& dir : install::split_path_list(install::tool_process_environment(host.tools), host.tools.style)) {
        if (dir.empty()) continue;
        if (fs::path c = fs::path(dir) / name; is_regular_path(c)) candidates.push_back(c);
    }
    for (const auto& candidate : candidates)
        if (auto version = ask_version(candidate, host))
            return Detection{true, candidate.string(), std::move(*version), {}, {}};
    return Detection{};
}

// The backslash stays allowed for Windows, where it separates path parts, while '%' would start a
// variable in a batch file.
Result<std::string> quote_launcher_path(std::string_view path, install::PathStyle style) {
    std::string_view refused = style == install::PathStyle::windows ? std::string_view("\n\r\"%")
                                                                     : std::string_view("\n\r\"%$`\\");
    if (path.find_first_of(refused) != std::string_view::npos) return fail(refusal_error("安装路径含不支持的字符。", RefusalReason::content_unsupported));
    return "\"" + std::string(path) + "\"";
}

// Both paths are inserted as they are, so they must come from quote_launcher_path. Switching
// delayed expansion off keeps '!' literal in the batch file; exec lets node take the shell's
// place, so its exit status and signals reach the caller directly.
std::string gemini_launcher_text(std::string_view quoted_node, std::string_view quoted_entry,
                                 install::PathStyle style) {
    if (style == install::PathStyle::windows)
        return "@echo off\r\nsetlocal DisableDelayedExpansion\r\n" + std::string(quoted_node) + " " +
               std::string(quoted_entry) + " %*\r\n";
    return "#!/bin/sh\nexec " + std::string(quoted_node) + " " + std::string(quoted_entry) + " \"$@\"\n";
}

Result<Detection> install_gemini_cli(const GeminiHost& host) {
    if (auto found = detect_gemini_cli(host); found.installed) return found;
    const auto style = host.tools.style;
    auto node = install::probe_tool_version(install::node_candidate_names(style), "Node.js", host.tools);
    auto npm = install::probe_tool_version(install::npm_candidate_names(style), "npm", host.tools);
    // npm counts only with a path, a version and no error; its path is dereferenced below on the
    // strength of this test.
    if (!install::has_node_22_or_newer(node) || !npm.path || !npm.version || npm.error)
        return fail(ErrorCode::NODE_INSTALL_REQUIRED, "Gemini CLI 需要 Node.js 22 或更新版本及 npm。");

    const fs::path prefix = runtime_dir() / "gemini";
    if (auto ec = platform::create_dirs(prefix, 0700)) return fail(io_error(ec));
    const fs::path npmrc = prefix / "kavex.npmrc";
    // This empty file is passed to npm as both user and global config, so a registry or prefix set
    // in the user's own npmrc has no effect here. It has to exist before npm runs.
    TRY(atomic_write(npmrc, "", true));

    auto command = platform::new_hidden_command(*npm.path);
    for (std::string a : {"install", "--global", "@google/gemini-cli@latest"}) command.arg(a);
    command.arg("--prefix=" + prefix.string());
    command.arg("--registry=" + host.npm_registry);
    command.arg("--userconfig=" + npmrc.string());
    command.arg("--globalconfig=" + npmrc.string());
    // npm reads the fetch timeout in milliseconds, so one request may take 45 seconds and is
    // retried once; npm_limit bounds the whole run.
    for (std::string a : {"--strict-ssl=true", "--no-audit", "--no-fund", "--fetch-retries=1", "--fetch-timeout=45000"})
        command.arg(a);
    command.working_folder = prefix;
    command.replace_env(install::npm_tool_environment(install::environment_snapshot(host.tools),
                                                      install::path_folder(*npm.path, style), prefix.string(),
                                                      host.tools));
    command.standard_input.kind = platform::StdioKind::null_device;
    auto run = platform::run_command_with_limits(command, host.npm_limit);
    if (!run) return fail(io_error(run.error()));
    if (run->status != 0) return fail(ErrorCode::DOWNLOAD_FAILED, "Gemini CLI 官方包安装失败，请检查网络后重试。");

    const fs::path entry = prefix / "node_modules" / "@google" / "gemini-cli" / "dist" / "index.js";
    if (!is_regular_path(entry)) return fail(refusal("Gemini CLI 官方程序文件缺失。"));
    const fs::path launcher = bin_dir() / gemini_launcher_name(style);
    // Detection has already failed at this point, so whatever holds the launcher's name did not
    // answer with a version. It is left alone instead of being overwritten.
    if (platform::stat_follow(launcher)) return fail(refusal("Gemini 启动文件已存在但未通过检测，请先检查现有安装。"));
    std::string quoted_node = TRY(quote_launcher_path(*node.path, style));
    std::string quoted_entry = TRY(quote_launcher_path(entry.string(), style));
    TRY(atomic_write(launcher, gemini_launcher_text(quoted_node, quoted_entry, style), false));
    // A shell script needs its execute bit before the detection below can run it; a .cmd file has
    // no such bit.
    if (style == install::PathStyle::posix) {
        std::error_code ec;
        fs::permissions(launcher, fs::perms(0755), fs::perm_options::replace, ec);
        if (ec) return fail(io_error(ec));
    }
    auto found = detect_gemini_cli(host);
    if (!found.installed) return fail(refusal("Gemini CLI 安装完成，但版本检测未通过。"));
    return found;
}

}  // namespace kavex::clients
