/*
 * Writes a local provider into the DSH configuration files, reports on that binding and takes it
 * out again. Every operation on the files first goes through lock_dsh_config, which takes the
 * locks, settles an interrupted transaction and reads all texts, so later steps work on one
 * consistent picture. A write or restore then compares the caller's digest, computes every new
 * text in memory and hands all changes with a new index to one journalled transaction. The index
 * in the vault records per file the path's hash and the text before and after, and later restores
 * are worked out from it.
 */
#include "providers/dsh_library.hpp"

#include <algorithm>

#include "binding/client_config_files.hpp"
#include "binding/secure_client_transaction.hpp"
#include "clients/client_files.hpp"
#include "clients/dsh_profiles.hpp"
#include "clients/dsh_yaml.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "platform/file.hpp"
#include "platform/text_units.hpp"

namespace kavex::providers {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDshPathInvalid = "DSH 配置路径无效。";
constexpr const char* kDshPathMoved = "DSH 配置路径已变化。";
constexpr const char* kDshRecordInvalid = "DSH 恢复记录无效。";
constexpr const char* kDshDigestChanged = "DSH 配置已变化，请重新加载。";
// The targets whose file lies under profiles/; home and credentials have places of their own in
// dsh_target_path.
constexpr std::string_view kDshProfileTargets[] = {"web", "desktop", "headless", "acp"};

// The marker path comes from the credentials lock, so a journal can only be addressed while that
// lock is held.
binding::JournalPlace dsh_journal_place(const LockedDshConfig& locked) {
    return {locked.credentials_lock.marker_path(), std::string(kDshOwner), std::string(binding::kDshJournalEntry),
            std::string(binding::kDshIndexEntry)};
}

// Labels of a DSH journal are target names; anything else is not ours to settle.
TargetResolver dsh_target_resolver(const fs::path& home) {
    // `home` is captured by value, so the resolver does not depend on the caller's variable.
    return [home](std::string_view label) { return dsh_target_path(home, label); };
}

// Compares what the caller last saw with the texts read under the locks, so an edit made in
// between is refused and not overwritten.
Status check_dsh_digest(const LockedDshConfig& locked, std::string_view expected) {
    if (TRY(binding::digest_dsh_target(locked.home, locked.texts)) != expected)
        return fail(refusal_error(kDshDigestChanged, RefusalReason::changed_meanwhile));
    return {};
}

// Two kinds of nothing: a null pointer means the target was not among those read, an empty
// optional that it was read but has no text. The pointer leads into `locked` and is valid only as
// long as that is.
const std::optional<std::string>* dsh_text_of(const LockedDshConfig& locked, std::string_view target) {
    auto it = locked.texts.find(target);
    return it == locked.texts.end() ? nullptr : &it->second;
}

// A credentials file that now holds a key is the user's alone to read, whatever mode it had.
void restrict_dsh_credentials(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is left alone and its target's mode stays
    // untouched.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return;
    constexpr auto others = fs::perms::group_all | fs::perms::others_all;
    // Only takes bits away: 0644 becomes 0600, and the owner's bits stay as they are. Errors are
    // dropped, as the write itself has already succeeded.
    if ((status.permissions() & others) != fs::perms::none) fs::permissions(path, others, fs::perm_options::remove, ec);
}

}  // namespace

Result<fs::path> dsh_home() {
    auto set = clients::env_text("DSH_HOME");
    // A DSH_HOME that is set but empty counts as not set. A relative value is refused below, since
    // it would depend on the working directory.
    fs::path home = set && !set->empty() ? fs::path(*set) : home_dir() / ".dsh";
    if (!home.is_absolute()) return fail(refusal_error("DSH 配置目录必须为绝对路径。", RefusalReason::unsafe_path));
    return home;
}

// The one place where target names become paths. Names from a journal or an index pass through
// here too, so an unknown one is refused before it can form a path.
Result<fs::path> dsh_target_path(const fs::path& home, std::string_view target) {
    if (target == "home") return home / "cordis.patch.yml";
    if (target == "credentials") return home / ".credentials.yaml";
    for (std::string_view profile : kDshProfileTargets)
        if (target == profile) return home / "profiles" / std::string(profile) / "cordis.patch.yml";
    return fail(refusal_error("未知 DSH 配置目标。", RefusalReason::unsupported));
}

Result<std::vector<fs::path>> dsh_target_paths() {
    const fs::path home = TRY(dsh_home());
    std::vector<fs::path> out;
    for (std::string_view target : kDshTargets) out.push_back(TRY(dsh_target_path(home, target)));
    return out;
}

// The order matters: locks, check that the home is still the same, recovery, and only then
// reading. The returned value owns the locks, so callers keep it alive until their last write is
// done.
Result<LockedDshConfig> lock_dsh_config(const app::App& app) {
    // The restore records hold whole file texts, the credentials with their key included, so they
    // are kept only in the system's credential store.
    if (app.vault->file_backend())
        return fail(refusal_error("系统凭据库不可用，无法安全保存客户端恢复记录。", RefusalReason::system_unavailable));
    const fs::path home = TRY(dsh_home());
    const fs::path credentials = TRY(dsh_target_path(home, "credentials"));
    // Each early return comes from a statement of its own: a braced initialiser left half-built would leak.
    binding::SharedProviderLock credentials_lock = TRY(binding::acquire_shared_provider_lock(credentials));
    LockedDshConfig locked{home, {}, std::move(credentials_lock), {}};
    std::vector<fs::path> paths = TRY(dsh_target_paths());
    // A fixed order, so that two processes taking these locks cannot each hold one the other waits
    // for.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
    for (const auto& path : paths) {
        // Only a failure matters here, the text is dropped: a file that cannot be read properly is
        // refused before any folder is created for it.
        TRY(binding::read_client_config_file(path));
        // The root folder is its own parent, so a path without a real folder above it stops here.
        if (!path.has_parent_path() || path.parent_path() == path)
            return fail(refusal_error("DSH 路径无效。", RefusalReason::unsafe_path));
        if (auto ec = platform::create_dirs(path.parent_path(), 0700)) return fail(io_error(ec));
        // Checked again, because the path may have changed while its folders were being made.
        TRY(binding::read_client_config_file(path));
        locked.file_locks.push_back(TRY(codex::acquire_dsh_config_lock(path)));
    }
    // The home is worked out anew, since waiting for the locks can take time. Had it moved, the
    // locks would guard the wrong files.
    if (TRY(dsh_home()).compare(home) != 0) return fail(refusal_error(kDshPathMoved, RefusalReason::changed_meanwhile));
    // Comes before the texts are read, as settling an interrupted transaction may change the
    // files.
    TRY(binding::recover_client_config_transaction(*app.vault, dsh_journal_place(locked), dsh_target_resolver(home)));
    for (std::string_view target : kDshTargets) {
        const fs::path path = TRY(dsh_target_path(home, target));
        std::optional<std::string> text = TRY(binding::read_client_config_file(path));
        locked.texts.insert_or_assign(std::string(target), std::move(text));
    }
    return locked;
}

// No binding has two forms: no entry at all, or an index with an empty provider id, as
// restore_dsh_client leaves behind. An entry that cannot be parsed is an error and never passes
// for no binding.
Result<std::optional<binding::GenerationFilesBinding>> read_dsh_index(const Vault& vault) {
    auto stored = TRY(vault_get(vault, binding::kDshIndexEntry));
    if (!stored) return std::optional<binding::GenerationFilesBinding>();
    auto index = binding::parse_generation_files_binding_json(stored->view());
    if (!index) return fail(refusal_error("DSH 恢复记录损坏。", RefusalReason::record_damaged));
    if (index->provider_id.empty()) return std::optional<binding::GenerationFilesBinding>();
    return std::optional<binding::GenerationFilesBinding>(std::move(*index));
}

// The hash ties a snapshot to the place it was taken from, so that a record made under one home is
// not applied to another.
Result<std::string> dsh_path_hash(const fs::path& path) {
    const std::string text = path.string();
    if (!platform::is_valid_utf8(text)) return fail(refusal_error(kDshPathInvalid, RefusalReason::content_unsupported));
    return sha256_hex(text);
}

// Works from three texts: what is there now, what was there before the binding and what the
// binding wrote. Credentials and profiles have different rules for this. Having no text is a valid
// outcome and skips the encoding check.
Result<std::optional<std::string>> dsh_restore_text(std::string_view target, const std::optional<std::string>& current,
                                                    const binding::FileSnapshot& snapshot) {
    auto text = target == "credentials" ? TRY(clients::restore_dsh_credentials(current, snapshot.before, snapshot.applied))
                                        : TRY(clients::restore_dsh_profile(current, snapshot.before, snapshot.applied));
    if (text && !platform::is_valid_utf8(*text))
        return fail(refusal_error("DSH 恢复记录编码无效。", RefusalReason::record_damaged));
    return text;
}

// Even this query takes all locks, and so may create missing folders and settle an interrupted
// transaction.
Result<std::string> current_dsh_digest(const app::App& app) {
    const LockedDshConfig locked = TRY(lock_dsh_config(app));
    return binding::digest_dsh_target(locked.home, locked.texts);
}

Result<bool> dsh_provider_is_bound(const app::App& app, std::string_view provider_id) {
    const LockedDshConfig locked = TRY(lock_dsh_config(app));
    auto index = TRY(read_dsh_index(*app.vault));
    return index && index->provider_id == provider_id;
}

// Reports "saved" when the binding is missing or another provider's, "changed" when the files no
// longer fit the record, and otherwise compares revisions. Differences in the files become a
// state; a damaged record or an unusable path is an error.
Result<std::string> dsh_binding_state(const app::App& app, const settings::LocalProvider& provider) {
    const LockedDshConfig locked = TRY(lock_dsh_config(app));
    auto index = TRY(read_dsh_index(*app.vault));
    if (!index || index->provider_id != provider.id) return std::string("saved");
    const std::optional<std::string>* root_patch = dsh_text_of(locked, "home");
    if (!clients::check_dsh_root_patch(root_patch ? *root_patch : std::nullopt)) return std::string("changed");
    for (const auto& [target, snapshot] : index->files) {
        const std::optional<std::string>* current = dsh_text_of(locked, target);
        if (!current) return fail(refusal_error(kDshRecordInvalid, RefusalReason::record_damaged));
        const fs::path path = TRY(dsh_target_path(locked.home, target));
        if (!platform::is_valid_utf8(path.string()))
            return fail(refusal_error(kDshPathInvalid, RefusalReason::content_unsupported));
        if (sha256_hex(path.string()) != snapshot.path_hash) return std::string("changed");
        // A trial run whose text is dropped: if the restore could not be worked out, the file was
        // changed too far.
        if (!dsh_restore_text(target, *current, snapshot)) return std::string("changed");
        // A file without text, the credentials, or a profile exactly as written needs no further
        // look.
        if (!*current || target == "credentials" || **current == snapshot.applied) continue;
        // A profile edited by hand still counts as registered unless it switches the provider
        // plugin off or can no longer be read for that.
        auto off = clients::dsh_profile_disables_provider_plugin(*current);
        if (!off || *off) return std::string("changed");
    }
    // With revision 3 in the index and 4 on the provider, the provider was edited after it was
    // written, which makes it pending.
    return std::string(index->revision == provider.revision ? "registered" : "pending");
}

// Nothing is written until every text has been rendered and checked, so a refusal up to the
// transaction leaves the provider's files as they were read.
Result<ProviderSwitchResult> write_dsh_provider(const app::App& app, const settings::LocalProvider& provider,
                                                std::string_view key, std::string_view expected_digest) {
    const LockedDshConfig locked = TRY(lock_dsh_config(app));
    TRY(check_dsh_digest(locked, expected_digest));
    const std::optional<std::string>* root_patch = dsh_text_of(locked, "home");
    TRY(clients::check_dsh_root_patch(root_patch ? *root_patch : std::nullopt));
    auto old = TRY(read_dsh_index(*app.vault));
    // `locked.texts` stays as read from disk, while `working` becomes the same texts without the
    // previous binding. Both are needed further down.
    binding::DshTexts working = locked.texts;

    // The previous binding, whoever's it was, comes out first: DSH never carries two of ours.
    if (old)
        for (const auto& [target, snapshot] : old->files) {
            const fs::path path = TRY(dsh_target_path(locked.home, target));
            if (TRY(dsh_path_hash(path)) != snapshot.path_hash)
                return fail(refusal_error(kDshPathMoved, RefusalReason::changed_meanwhile));
            const std::optional<std::string>* current = dsh_text_of(locked, target);
            if (!current) return fail(refusal_error(kDshRecordInvalid, RefusalReason::record_damaged));
            std::optional<std::string> restored = TRY(dsh_restore_text(target, *current, snapshot));
            working.insert_or_assign(target, std::move(restored));
        }

    std::vector<clients::DshProfileSource> profiles;
    // web and desktop are always written, even when they have no file yet; headless and acp only
    // when theirs already has text.
    for (std::string_view target : kDshProfileTargets) {
        const std::optional<std::string>& now = *dsh_text_of(locked, target);
        if (target == "headless" || target == "acp")
            if (!now) continue;
        // Taken from `working`, so the new settings go on top of the text without the old binding.
        profiles.push_back({std::string(target), working.find(target)->second});
    }
    clients::DshProviderSettings settings{provider.base_url, std::string(key), provider.model,
                                          std::string(settings::local_provider_api_format(provider))};
    clients::DshProviderFiles rendered =
        TRY(clients::render_dsh_provider(working.find("credentials")->second, profiles, settings));

    binding::DshTexts written;
    written.insert_or_assign("credentials", std::move(rendered.credentials));
    // The rendered profiles carry no names and are matched by position, so `profiles` must keep
    // its order between rendering and here.
    for (std::size_t i = 0; i < profiles.size(); ++i) written.insert_or_assign(profiles[i].name, std::move(rendered.profiles[i]));

    binding::GenerationFilesBinding index;
    // The same value marks the index and its transaction, and is returned to the caller.
    index.generation = binding::make_unique_suffix();
    index.provider_id = provider.id;
    index.revision = provider.revision;
    std::vector<binding::ClientConfigChange> changes;
    for (const auto& [target, text] : written) {
        if (!text || !platform::is_valid_utf8(*text)) return fail(binding::dsh_encoding_error());
        const fs::path path = TRY(dsh_target_path(locked.home, target));
        std::string hash = TRY(dsh_path_hash(path));
        // The snapshot and the change have different "before" texts. If the disk holds A plus an
        // old binding, the snapshot records A and the change records the disk's text. A later
        // restore thus leads back to A and not to the old binding.
        index.files.insert_or_assign(target, binding::FileSnapshot{std::move(hash), working.find(target)->second, *text});
        changes.push_back({target, path, *dsh_text_of(locked, target), *text});
    }
    auto index_text = json::to_compact(index);
    if (!index_text) return fail(internal_error(index_text.error().message));
    // The index goes in together with the file changes, so that the record and the files it
    // describes move as one transaction.
    TRY(binding::begin_client_config_transaction(*app.vault, dsh_journal_place(locked), index.generation, changes,
                                                 *index_text));
    // Runs after the transaction so that it applies to the file as just written.
    restrict_dsh_credentials(TRY(dsh_target_path(locked.home, "credentials")));
    return ProviderSwitchResult{"dsh", provider.name, index.generation, {std::string(kDshAddedNote)}};
}

// Takes out only this provider's binding; when another provider holds the index, the call is
// refused as not found.
Status restore_dsh_client(const app::App& app, const settings::LocalProvider& provider,
                          std::string_view expected_digest) {
    const LockedDshConfig locked = TRY(lock_dsh_config(app));
    TRY(check_dsh_digest(locked, expected_digest));
    auto index = TRY(read_dsh_index(*app.vault));
    if (!index || index->provider_id != provider.id)
        return fail(refusal_error("未找到 DSH 恢复记录。", RefusalReason::not_found));
    // Collected in full before anything is written, so a refusal for one target leaves the others
    // untouched as well.
    std::vector<binding::ClientConfigChange> changes;
    for (const auto& [target, snapshot] : index->files) {
        const fs::path path = TRY(dsh_target_path(locked.home, target));
        if (TRY(dsh_path_hash(path)) != snapshot.path_hash)
            return fail(refusal_error(kDshPathMoved, RefusalReason::changed_meanwhile));
        const std::optional<std::string>* current = dsh_text_of(locked, target);
        if (!current) return fail(refusal_error(kDshRecordInvalid, RefusalReason::record_damaged));
        std::optional<std::string> restored = TRY(dsh_restore_text(target, *current, snapshot));
        // The disk's current text goes along as the state the change starts from.
        changes.push_back({target, path, *current, std::move(restored)});
    }
    // An index without a provider id, which read_dsh_index takes for no binding. It still needs a
    // generation of its own to name the transaction.
    binding::GenerationFilesBinding emptied;
    emptied.generation = binding::make_unique_suffix();
    auto index_text = json::to_compact(emptied);
    if (!index_text) return fail(internal_error(index_text.error().message));
    return binding::begin_client_config_transaction(*app.vault, dsh_journal_place(locked), emptied.generation, changes,
                                                    *index_text);
}

namespace {

// Coroutines of their own, so that nothing they use lives in an adapter's
// closure; the work refers to their parameters only (g++ 12 destroys an owning
// capture of an awaited call's temporary twice).
async::Task<Result<ProviderSwitchResult>> switch_dsh(async::asio::thread_pool* pool, app::App* app, SwitchInput in) {
    // A named local, so that the callable lives in this coroutine's frame until the awaited work
    // has finished. `app` is a bare pointer and must outlive the task.
    auto work = [&] { return write_dsh_provider(*app, in.provider, in.key.view(), in.expected_config); };
    co_return co_await async::run_blocking(*pool, work);
}

async::Task<Status> restore_dsh(async::asio::thread_pool* pool, app::App* app, settings::LocalProvider provider,
                                std::string expected) {
    auto work = [&] { return restore_dsh_client(*app, provider, expected); };
    co_return co_await async::run_blocking(*pool, work);
}

}  // namespace

// The fingerprint call receives no app, so only that closure keeps a share of one; the others use
// the app they are handed. The pool is kept by address and must outlive the adapter.
ClientAdapter dsh_provider_adapter(std::shared_ptr<app::App> app, async::asio::thread_pool& pool) {
    ClientAdapter adapter;
    adapter.fingerprint = [app](std::string_view) { return current_dsh_digest(*app); };
    adapter.config_files = [](std::string_view) { return dsh_target_paths(); };
    adapter.binding_state = [](app::App& a, const settings::LocalProvider& provider,
                               const std::optional<settings::AppliedBinding>&,
                               const std::string&) { return dsh_binding_state(a, provider); };
    adapter.in_use = [](app::App& a, const settings::LocalProvider& provider) {
        return dsh_provider_is_bound(a, provider.id);
    };
    adapter.switch_to = [pool = &pool](app::App& a, SwitchInput in) { return switch_dsh(pool, &a, std::move(in)); };
    // A DeepSeek Harness restore takes out only what is still as written, so
    // forcing it has nothing more to overwrite.
    adapter.restore = [pool = &pool](app::App& a, settings::LocalProvider provider, std::string expected, bool) {
        return restore_dsh(pool, &a, std::move(provider), std::move(expected));
    };
    return adapter;
}

}  // namespace kavex::providers
