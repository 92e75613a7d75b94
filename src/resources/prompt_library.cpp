/*
 * Keeps the store of prompts and switches their texts in and out of the clients' own prompt files.
 * Each operation on the library takes the lock, loads the store (which first settles an
 * interrupted switch), checks the request against it and then writes. Saving, importing and
 * deleting write the store alone; set_prompt_enabled also changes the client's file, both in one
 * transaction. An enabled record carries the text it displaced, so editing and deleting are
 * refused until it is disabled. The load and read helpers take no lock themselves.
 */
#include "resources/prompt_library.hpp"

#include <algorithm>
#include <chrono>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/transaction.hpp"
#include "platform/file.hpp"
#include "resources/library_files.hpp"
#include "resources/library_locks.hpp"
#include "resources/mcp_formats.hpp"

namespace kavex::resources {

namespace {

constexpr std::uint64_t kPromptFileCap = 1'048'576;
constexpr std::uint64_t kPromptStoreCap = 67'108'864;
constexpr std::string_view kPromptUnsupported = "不支持的提示词客户端。";
constexpr std::string_view kPromptNotFound = "未找到提示词。";
constexpr std::string_view kFileEdited = "提示词文件已被外部修改，请刷新后重试。";

// The four messages double as identifiers: unreadable_prompt_file compares an error's text with
// them to choose its advice. A new wording here is picked up there, as long as the read went
// through these rules too.
TextRead prompt_rules(std::uint64_t cap) {
    return TextRead{cap, "提示词目标是符号链接，已停止操作。", "提示词目标不是普通文件，已停止操作。",
                    "提示词文件超过读取限制，已保留原文件。", "提示词文件必须为 UTF-8。"};
}

// A client's prompt file the listing cannot read, named with what to do so
// that the rest of the library is still shown.
std::string unreadable_prompt_file(const std::filesystem::path& path, const KavexError& error) {
    const TextRead rules = prompt_rules(kPromptFileCap);
    const std::string& said = error.message();
    std::string text = "无法读取 " + path_text(path);
    if (said == rules.not_utf8) return text + "：" + said + "请用文本编辑器把它另存为 UTF-8 编码，然后刷新。";
    if (said == rules.too_large) return text + "：" + said + "请把它缩减到 1 MiB 以内，然后刷新。";
    if (said == rules.link)
        return text + "：" + said + "资源库不经链接读写提示词文件；请把链接换成它所指内容的普通文件，然后刷新。";
    if (said == rules.not_regular) return text + "：" + said + "请把它换成普通文件，然后刷新。";
    // The system's own words (an I/O failure's) end the message, for the details;
    // a refusal is in the program's words and reads as the others above.
    if (error.code() == ErrorCode::IO || error.code() == ErrorCode::DISK_FULL)
        return text + "。请确认当前用户可以读取它，然后刷新。" + raw_detail_tail(said);
    return text + "：" + said + "请确认当前用户可以读取它，然后刷新。";
}

bool is_blank_text(std::string_view text) { return trim_unicode_space(text).empty(); }

std::string store_key(std::string_view client, std::string_view id) { return mcp_server_id(client, id); }

// The length is in bytes, which equal characters here since only ASCII passes. A colon is refused,
// so an id cannot contain the separator of "<client>:<id>".
bool valid_prompt_id(std::string_view id) {
    return !id.empty() && id.size() <= 120 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

std::uint64_t now_nanoseconds() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before the epoch gives 0; the cast alone would turn a negative count into a huge
    // one.
    return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

// The time is part of the hash, so saving the same text later gives another revision: after an
// edit from A to B and back to A, an editor still holding the first A is refused by save_prompt.
std::string saved_revision(const std::string& content, std::string_view name, std::string_view description) {
    std::string text = sha256_hex(content);
    text += ':';
    text += name;
    text += ':';
    text += description;
    text += ':';
    append_decimal(text, now_nanoseconds());
    return sha256_hex(text);
}

PromptView build_prompt_view(const PromptRecord& record, const std::filesystem::path& file,
                             const std::optional<std::string>& current) {
    PromptView view{record.id, record.client, record.name, record.description, record.content, "disabled",
                    record.revision, path_text(file)};
    // The flag in the store is only half of it: the state is "enabled" when the file holds the
    // record's content byte for byte, and "changed" when the file differs, is gone or could not be
    // read.
    if (record.enabled) view.state = current && *current == record.content ? "enabled" : "changed";
    return view;
}

Status save_prompt_store(const PromptLibrary& library, const PromptStore& store) {
    TRY(check_text_target(library.store_path(), prompt_rules(kPromptStoreCap)));
    std::string text = TRY(encode_prompt_store(store));
    return write_library_file(library.store_path(), text);
}

}  // namespace

PromptLibrary open_prompt_library() {
    return PromptLibrary{data_dir() / "prompt-library", codex_home(), claude_config_dir(), gemini_home(),
                         opencode_config_dir()};
}

Result<std::filesystem::path> prompt_file_path(const PromptLibrary& library, std::string_view client) {
    if (client == "codex") return library.codex / "AGENTS.md";
    if (client == "claude") return library.claude / "CLAUDE.md";
    if (client == "gemini") return library.gemini / "GEMINI.md";
    if (client == "opencode") return library.opencode / "AGENTS.md";
    return refuse(kPromptUnsupported, RefusalReason::unsupported);
}

Result<std::pair<std::filesystem::path, std::optional<std::string>>> read_client_prompt_file(
    const PromptLibrary& library, std::string_view client) {
    auto path = TRY(prompt_file_path(library, client));
    auto text = TRY(read_checked_text(path, prompt_rules(kPromptFileCap)));
    return std::pair(std::move(path), std::move(text));
}

Result<PromptStore> load_prompt_store(const PromptLibrary& library) {
    // The path is derived from the label again, never taken from the journal.
    TRY(recover_config_transaction(library.store_path(),
                                   [&library](std::string_view label) { return prompt_file_path(library, label); }));
    // A kill cut off the write of the record of created folders, which a
    // later change may only remove.
    remove_stale_temporaries(library.dir, library.created_folders());
    auto text = TRY(read_checked_text(library.store_path(), prompt_rules(kPromptStoreCap)));
    if (!text) return PromptStore{};
    auto store = parse_prompt_store_json(*text);
    // A damaged store is an error and not an empty library, since the next save would then replace
    // it and lose the other prompts.
    if (!store) return refuse("提示词库损坏：" + store.error().display(), RefusalReason::record_damaged);
    return std::move(*store);
}

Result<std::string> encode_prompt_store(const PromptStore& store) {
    auto text = json::to_pretty(store);
    if (!text) return fail(internal_error(text.error().display()));
    // Measured on the encoded text, the form load_prompt_store reads back under the same cap.
    if (text->size() > kPromptStoreCap) return refuse("提示词库超过 64 MiB，未保存。", RefusalReason::too_large);
    return std::move(*text);
}

Status validate_save_prompt(const SavePrompt& input) {
    if (!is_client_key(input.client)) return refuse(kPromptUnsupported, RefusalReason::unsupported);
    if (input.id && !valid_prompt_id(*input.id))
        return refuse("提示词编号只能包含字母、数字、连字符、下划线和点。", RefusalReason::input_invalid);
    // Counted in characters and before trimming: 159 letters and two spaces make 161 and are
    // refused, although save_prompt would store only the 159.
    if (is_blank_text(input.name) || utf8_length(input.name) > 160)
        return refuse("提示词名称不能为空且不能超过 160 个字符。", RefusalReason::input_invalid);
    if (utf8_length(input.description) > 600)
        return refuse("提示词说明不能超过 600 个字符。", RefusalReason::input_invalid);
    if (is_blank_text(input.content)) return refuse("提示词内容不能为空。", RefusalReason::input_invalid);
    if (input.content.size() > kPromptFileCap)
        return refuse("提示词内容不能超过 1 MiB。", RefusalReason::input_invalid);
    return {};
}

Result<PromptListing> list_prompts(const PromptLibrary& library) {
    auto lock = TRY(lock_library(Library::Prompt));
    PromptStore store = TRY(load_prompt_store(library));
    PromptListing listing;
    std::map<std::string, std::pair<std::filesystem::path, std::optional<std::string>>, std::less<>> files;
    for (std::string_view client : kClientKeys) {
        auto path = TRY(prompt_file_path(library, client));
        PromptFile file;
        file.client = std::string(client);
        file.path = path_text(path);
        file.exists = platform::stat_follow(path).has_value();
        std::optional<std::string> text;
        // A failed read goes into this client's entry and the loop goes on. The text stays empty,
        // so an enabled prompt of that client is listed as "changed".
        if (auto read = read_checked_text(path, prompt_rules(kPromptFileCap))) {
            text = std::move(*read);
        } else {
            // A link whose target is missing fails the first test, which follows links; this one
            // sees the link itself, so the entry still counts as existing.
            file.exists = file.exists || platform::stat_nofollow(path).has_value();
            file.error = unreadable_prompt_file(path, read.error());
        }
        file.has_content = text && !is_blank_text(*text);
        if (text) file.revision = sha256_hex(*text);
        listing.files.push_back(std::move(file));
        files.emplace(std::string(client), std::pair(std::move(path), std::move(text)));
    }
    for (const auto& [key, record] : store.prompts) {
        auto it = files.find(record.client);
        if (it == files.end()) return refuse("提示词客户端状态无效。", RefusalReason::record_damaged);
        listing.prompts.push_back(build_prompt_view(record, it->second.first, it->second.second));
    }
    std::stable_sort(listing.prompts.begin(), listing.prompts.end(), [](const PromptView& a, const PromptView& b) {
        return a.client != b.client ? a.client < b.client : a.name < b.name;
    });
    return listing;
}

Result<PromptView> save_prompt(const PromptLibrary& library, const SavePrompt& input) {
    auto lock = TRY(lock_library(Library::Prompt));
    TRY(validate_save_prompt(input));
    PromptStore store = TRY(load_prompt_store(library));
    const std::string id = input.id ? *input.id : "prompt-" + sha256_hex(input.content).substr(0, 12);
    const std::string key = store_key(input.client, id);
    if (auto it = store.prompts.find(key); it != store.prompts.end()) {
        if (it->second.enabled) return refuse("请先停用提示词，再编辑。", RefusalReason::still_enabled);
        // An unset expected_revision differs from any revision, so a save meant as new cannot
        // replace an existing record. That includes the same content saved twice for a client
        // without an id, since both saves derive the same id from it.
        if (input.expected_revision != it->second.revision)
            return refuse("提示词已变化，请刷新后编辑。", RefusalReason::changed_meanwhile);
    } else if (input.expected_revision) {
        return refuse("提示词已删除，请刷新后重试。", RefusalReason::not_found);
    }
    // Read before the store is written: a client file that cannot be read stops the save here.
    auto [path, current] = TRY(read_client_prompt_file(library, input.client));
    PromptRecord record;
    record.id = id;
    record.client = input.client;
    record.name = std::string(trim_unicode_space(input.name));
    record.description = std::string(trim_unicode_space(input.description));
    record.content = input.content;
    record.revision = saved_revision(input.content, record.name, record.description);
    store.prompts.insert_or_assign(key, record);
    TRY(save_prompt_store(library, store));
    return build_prompt_view(record, path, current);
}

Result<PromptView> import_prompt_file(const PromptLibrary& library, std::string_view client) {
    auto lock = TRY(lock_library(Library::Prompt));
    PromptStore store = TRY(load_prompt_store(library));
    auto [path, text] = TRY(read_client_prompt_file(library, client));
    if (!text) return refuse(std::string(client) + " 的提示词文件不存在。", RefusalReason::nothing_to_import);
    if (is_blank_text(*text)) return refuse("当前提示词文件为空，未导入。", RefusalReason::nothing_to_import);
    const std::string base = "imported-" + sha256_hex(*text).substr(0, 12);
    std::string id = base;
    // Importing the same text again adds a record and replaces none: the first id is "imported-"
    // with 12 hex digits, the next has "-2" after it, then "-3".
    for (std::uint64_t n = 2; store.prompts.contains(store_key(client, id)); ++n) {
        id = base + "-";
        append_decimal(id, n);
    }
    PromptRecord record;
    record.id = id;
    record.client = std::string(client);
    record.name = "当前 " + std::string(client) + " 提示词";
    record.description = "从客户端当前提示词文件导入";
    record.content = *text;
    record.revision = sha256_hex(*text);
    store.prompts.insert_or_assign(store_key(client, id), record);
    TRY(save_prompt_store(library, store));
    return build_prompt_view(record, path, text);
}

Status delete_prompt(const PromptLibrary& library, std::string_view client, std::string_view id) {
    auto lock = TRY(lock_library(Library::Prompt));
    PromptStore store = TRY(load_prompt_store(library));
    auto it = store.prompts.find(store_key(client, id));
    if (it == store.prompts.end()) return refuse(kPromptNotFound, RefusalReason::not_found);
    // The record of an enabled prompt holds the file's former text in previous_content; erasing it
    // would leave nothing to put back.
    if (it->second.enabled) return refuse("请先停用提示词，再删除。", RefusalReason::still_enabled);
    store.prompts.erase(it);
    return save_prompt_store(library, store);
}

// Works out the new record and the file's new text in memory first and writes only at the end, so
// a refused request changes neither. Asking for the state already held succeeds without a write,
// except that an enabled prompt whose file was edited is refused.
Status set_prompt_enabled(const PromptLibrary& library, std::string_view client, std::string_view id, bool enabled) {
    auto lock = TRY(lock_library(Library::Prompt));
    PromptStore store = TRY(load_prompt_store(library));
    const std::string key = store_key(client, id);
    auto it = store.prompts.find(key);
    if (it == store.prompts.end()) return refuse(kPromptNotFound, RefusalReason::not_found);
    auto [path, current] = TRY(read_client_prompt_file(library, client));
    PromptRecord& record = it->second;
    std::optional<std::string> after;
    if (enabled) {
        if (record.enabled) {
            if (current && *current == record.content) return {};
            return refuse(kFileEdited, RefusalReason::changed_meanwhile);
        }
        // Must come before previous_content is taken: while another prompt is enabled the file
        // holds that prompt's text, and disabling this one would later restore it as if it were
        // the user's.
        for (const auto& [other_key, other] : store.prompts)
            if (other.client == client && other.enabled)
                return refuse("此客户端已有启用的提示词，请先停用再切换。", RefusalReason::still_enabled);
        // Empty when there is no file, which later makes disabling remove the file; an empty file
        // is kept as an empty string and comes back as one. If the file already holds the prompt's
        // own text, previous_content equals content, and both enabling and disabling leave the
        // file alone and write just the store.
        record.previous_content = current;
        record.enabled = true;
        record.applied_revision = record.revision;
        after = record.content;
    } else {
        if (!record.enabled) return {};
        // A file edited or deleted since enabling is left alone, so the restore cannot wipe out
        // someone else's change.
        if (!current || *current != record.content) return refuse(kFileEdited, RefusalReason::changed_meanwhile);
        record.enabled = false;
        record.applied_revision.reset();
        after = std::move(record.previous_content);
        // Moving from an optional leaves it engaged with a moved-from string; without the reset
        // the stored record would still claim to hold a former text.
        record.previous_content.reset();
    }
    // Encoded before the client's file is touched, so a library over the size limit is refused in
    // time. Enabling can push it over, because the record now holds the former text as well.
    const std::string content = TRY(encode_prompt_store(store));
    TRY(check_text_target(library.store_path(), prompt_rules(kPromptStoreCap)));
    // The file already holds what it should: the library alone is written.
    if (after == current) return write_library_file(library.store_path(), content);
    // A prompt holds no secret: the file keeps the mode the user gave it.
    ConfigChange change{std::string(client), path, current, after};
    // The change is labelled with the client's key, from which load_prompt_store works out the
    // path again if the transaction is cut off.
    change.keeps_mode = true;
    // Taken before the transaction, while the folders are still missing; afterwards they could not
    // be told from the user's own. Where the file exists its folders do too, so the list is empty.
    const std::vector<std::filesystem::path> made = current ? std::vector<std::filesystem::path>() : missing_folders(path);
    TRY(run_config_transaction(library.store_path(), {change}, content));
    // A file the prompt brought goes with it, and so do the folders made for it.
    record_created_folders(library.created_folders(), made);
    // The text is empty only when disabling a prompt that had found no file. A failed transaction
    // has already returned, so no folder is removed while the file is still in it.
    if (!after) remove_created_folders(library.created_folders(), path.parent_path());
    return {};
}

Result<json::Value> normalize_backup_prompt_store(std::string_view text) {
    auto store = parse_prompt_store_json(text);
    if (!store) return refuse("备份中的提示词库格式无效。", RefusalReason::backup_invalid);
    if (store->prompts.size() > 5000) return refuse("提示词备份条目过多。", RefusalReason::backup_invalid);
    for (auto& [key, record] : store->prompts) {
        TRY(validate_save_prompt(SavePrompt{std::nullopt, record.id, record.client, record.name, record.description,
                                            record.content}));
        if (key != store_key(record.client, record.id))
            return refuse("备份中的提示词标识不匹配。", RefusalReason::backup_invalid);
        // No client file is touched here, so a kept enabled flag would claim a state the file need
        // not be in.
        record.enabled = false;
        record.applied_revision.reset();
        record.previous_content.reset();
        // Leaves out the time, unlike saved_revision, so normalizing the same backup twice gives
        // the same revisions.
        record.revision = sha256_hex(record.name + ":" + record.description + ":" + record.content);
    }
    auto encoded = json::to_pretty(*store);
    if (!encoded) return fail(internal_error(encoded.error().display()));
    auto value = json::parse_json_value(*encoded);
    if (!value) return fail(internal_error(value.error().display()));
    return std::move(*value);
}

}  // namespace kavex::resources
