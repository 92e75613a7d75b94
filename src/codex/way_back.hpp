#pragma once
// The way back of a Codex connection: the one place that knows what the
// program writes in the Codex home for a connection, and what each way back
// (the disconnect, the restore of the originals, the revert before an
// uninstall, the official switch's undo) does with each of them.
//
// - config.toml and auth.json, with their records in manifest.json: the
//   values from before the first write, and the digests of the versions the
//   program wrote. Every writer records its write there, before the file
//   changes or with it: the connection's own writers (config_writer.hpp,
//   auth_json.hpp), the official switch (record_codex_config_write), and the
//   moves of the conversations and the legacy repair
//   (write_codex_config_recorded, with their take-backs); the MCP library's
//   writes, which are the user's choice, through
//   record_user_codex_config_write. The record's digest names the file only
//   while it holds exactly the program's last text: a write over a file
//   someone else changed since keeps that knowledge, and each write records
//   what it set, part by part (written_parts.hpp). A disconnect gives each
//   file back its bytes from before the first write while it holds the
//   program's last text and no one else's change is in it; else it takes
//   back, part by part, what the program set where the file still holds it,
//   and nothing else. The file gets back its permissions from before too. The
//   restore of the originals puts the pinned copy back.
// - The copies beside them (NAME.kavex-backup-STAMP before each change,
//   NAME.kavex-original as first found). Once a way back is done, those of
//   the versions the program wrote go: they hold the key it wrote. The
//   user's own versions and the pinned copy stay.
// - The legacy repair's backups (kavex_401_backups/<site>/<id>/): they stay
//   for the repair's own undo, and lose the site's key once a way back is done.
// - The official switch's backups in the data folder
//   (backups/connection-modes/<id>/), named in config.toml's record: nothing
//   reads them after the switch, and the copy of the connection's file
//   there holds its key: they go once a way back is done. The connection
//   modes keep theirs in the same folder: the one a mode was first applied
//   with while the mode lives, no other once its operation is done; the
//   start drops what a kill left (drop_mode_backup, clear_orphan_mode_backups).
// - The record of where moved conversations came from
//   (.kavex-thread-origins.json), which the moves write through
//   migrate/thread_origins.hpp and the move back reads and forgets. One that
//   cannot be read is set aside where the way back can say.
//
// What a way back still has to clear once it is committed (the copies and
// the legacy backups that hold the key) is saved with its commit
// (clients/key_leftovers.hpp) and cleared right after it; after a kill, by
// the next start or the next way back.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/client_config_files.hpp"
#include "clients/manifest.hpp"
#include "core/error.hpp"
#include "core/transaction.hpp"
#include "core/vault.hpp"

namespace kavex::codex {

class ConfigReads;

// The keys the program wrote in config.toml's provider entries as its record
// knows them (without a record, the one the site's entry at one of its lines
// holds), the user's own left out: a copy of the file that holds one of them,
// as text, is of a version the program wrote, whether or not it parses.
struct WrittenKeys {
    std::vector<std::string> keys;
};

// config.toml without the site's connection a release that kept no record of
// it wrote there: the site's provider entry at one of `site_relays`,
// model_provider where it names that entry, and the legacy repair's alias of
// it; with the key that entry held. None when the text holds no such entry.
struct UnrecordedConnection {
    std::string without;
    std::optional<std::string> key;
};
Result<std::optional<UnrecordedConnection>> unrecorded_site_connection(std::string_view text,
                                                                       std::string_view provider_id,
                                                                       const std::vector<std::string>& site_relays);

// Taking Codex back out: what config.toml and auth.json are to hold, the
// manifest without the records taken back, and the prior values of those
// records, whose vault entries go once it is done. `written_keys`, when the
// way back takes the site's connection out of config.toml: the copies of the
// file that hold one go too, and the site's key leaves the legacy repair's
// backups.
struct CodexTakeBack {
    std::vector<ConfigChange> changes;  // config.toml and auth.json, where they change
    clients::Manifest manifest;
    std::vector<json::Value> released;
    std::optional<WrittenKeys> written_keys;
    // The official switch's backups of the connection's config.toml in the
    // data folder, by id: they go once it is done.
    std::vector<std::string> mode_backups;
    // config.toml's permissions before the first write, given back once it is done.
    std::optional<unsigned> config_mode;
};

// A disconnect: each file gets back its bytes from before the first write
// while it holds what the program's last write put there, with no one else's
// change in it; one changed since keeps the user's changes and gets back,
// part by part, what the program set where it still holds what was set (a
// provider entry that carries the key the program wrote goes back whatever
// else changed in it: an entry left without its key would fail every
// request, and one with it keeps the key). A record from before the parts
// puts the managed keys back at their prior values. A config.toml the user deleted stays deleted and keeps its
// record. Without a record of config.toml (a release that kept none connected
// it, or the records were lost), the site's provider entry goes when its
// base URL is one of `site_relays`, and so do model_provider where it names
// that entry and the legacy repair's alias of it: Codex is not left sending
// the site's key. Reads only; `ahead`: config.toml and auth.json as the steps
// of the way back before this one leave them.
Result<CodexTakeBack> plan_codex_disconnect(std::string_view provider_id, const clients::Manifest& manifest,
                                            const Vault& vault, const std::vector<std::string>& site_relays = {},
                                            const binding::PlannedFiles& ahead = {});
// A restore of the originals: each file back to its copy from before the
// first connection (the pinned backup, checked against its digest, else the
// record's own), whatever it holds now; a record without any copy is taken
// back as a disconnect does. Refused (CONFIG_RESTORE_FAILED) when the
// manifest holds no Codex record, with nothing_to_restore_reason's text.
// Reads only, as plan_codex_disconnect.
Result<CodexTakeBack> plan_codex_restore(std::string_view provider_id, const clients::Manifest& manifest,
                                         const Vault& vault, const binding::PlannedFiles& ahead = {});
// Whether the plan's files can be written once the steps before it have run
// (`ahead`): none nobody may write, no text above the cap. Reads only.
Status check_codex_take_back(const CodexTakeBack& plan, const binding::PlannedFiles& ahead = {});
// A way back planned and checked with nothing written, on the files as the
// steps before it leave them: the refusal it would meet, as it would say it
// (the restore's and the uninstall's as CONFIG_RESTORE_FAILED).
Status check_codex_disconnect(std::string_view provider_id, const clients::Manifest& manifest, const Vault& vault,
                              const std::vector<std::string>& site_relays, const binding::PlannedFiles& ahead = {});
Status check_codex_restore(std::string_view provider_id, const clients::Manifest& manifest, const Vault& vault,
                           const binding::PlannedFiles& ahead = {});
// The revert before an uninstall (revert_codex_for_uninstall), likewise.
Status check_codex_uninstall_revert(std::string_view provider_id, const clients::Manifest& manifest,
                                    const Vault& vault, const std::vector<std::string>& site_relays,
                                    const binding::PlannedFiles& ahead = {});
// Writes the plan in one journaled transaction of settings.json, which holds
// `settings_text` once it is done: an ordinary backup of each file first,
// then the journal (the manifest as its own record, with what is left to
// clear once it is done), the files, the manifest, settings.json. A kill
// anywhere leaves everything old or everything new once the next start
// settles the journal, and what was left to clear is cleared by that start.
// `manifest` follows what manifest.json holds. A plan with nothing to take
// back clears what an earlier way back left.
Status run_codex_take_back(const CodexTakeBack& plan, clients::Manifest& manifest, const Vault& vault,
                           std::string_view settings_text);
// plan_codex_disconnect, then run_codex_take_back.
Status disconnect_codex_config(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               std::string_view settings_text, const std::vector<std::string>& site_relays = {});
// plan_codex_restore, then run_codex_take_back.
Status restore_codex_originals(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               std::string_view settings_text);

// The revert before an uninstall: the originals where manifest.json keeps a
// record of config.toml or auth.json, else (a release that kept none
// connected Codex) the site's provider and key out of config.toml. What it
// did, for the uninstall's report (none: nothing to take back).
Result<std::optional<std::string>> revert_codex_for_uninstall(std::string_view provider_id,
                                                              clients::Manifest& manifest, const Vault& vault,
                                                              std::string_view settings_text,
                                                              const std::vector<std::string>& site_relays);

// A config.toml write of another room (a move of the conversations, the
// legacy repair), recorded as the official switch records its own
// (record_codex_config_write): the record reaches manifest.json before the
// file changes, so that a way back knows the new text as the program's and
// what it set, and it learns the text of each provider entry the write adds
// or changes that it had none of. It also keeps
// what it held of the versions the program wrote before, by the new text's
// digest, for put_back_codex_config. The file is replaced only while it holds
// `before`, and read back. Without a record (a release that kept none
// connected Codex) the write is a plain one, and the way back takes the
// site's connection out of the file as it finds it.
Status write_codex_config_recorded(const std::optional<std::string>& before, const std::string& after,
                                   const Vault& vault);
// A room's write a kill stopped between its record and the file (the file
// still holds what the write found), or its put-back stopped between the
// file and the record: the record goes back to what it was before that
// write, so that it names the file's text as the program's again and holds
// nothing of a write the file never took. True when the manifest changed (the
// caller saves it). `reads`: the texts of the caller's write, hashed once.
Result<bool> settle_codex_config_record(clients::Manifest& manifest, ConfigReads* reads = nullptr);
// The room takes its write back (a failed move, the repair's rollback or its
// undo, in this run or a later one): the file gets `before` back while it
// holds `written`, then the record is what it was before that write.
Status put_back_codex_config(const std::string& written, const std::optional<std::string>& before,
                             const Vault& vault);

// The connection modes' backups in the data folder
// (backups/connection-modes/<id>/): copies of the client files as they were
// before a mode's apply or restore, or the official switch, keys among them.
// The one a mode was first applied with stays while the mode does (its
// restore reads it); the official switch's stays in config.toml's record
// until the way back; every other goes once its operation is done.
// Drops one: the copies its ledger lists in its folder, those written before
// a ledger, the ledger and the folder; one a connection mode in settings.json
// refers to stays, and so does one with a copy that is no longer as recorded.
Status drop_mode_backup(const std::string& id);
// At the start, once the journals are settled: drops every backup nothing
// keeps (a mode's apply or restore, or the official switch, killed before or
// after its commit, or one an older release left).
Status clear_orphan_mode_backups();

// A config.toml write the user asked for through the program (an MCP server
// of the library enabled for Codex, or taken out): what it changes is the
// user's, and every way back keeps it. With a record of the connection, the
// record learns that someone else's change is in the file: the change of
// manifest.json to commit in the same transaction as the file's; none
// without a record, or when the record knows already.
Result<std::optional<ConfigChange>> record_user_codex_config_write();

// The program writes a client file for its owner alone, as it may hold a
// key; once what it wrote is taken back, the file has the permission bits it
// had before the first write again. Not done is not lost: the text is back.
// A mode with bits other than the permission bits is refused (left as is).
void give_back_file_mode(const std::filesystem::path& path, unsigned mode);

// Clears what committed ways back left to clear (of any client's files) and
// saves the manifest without it; what cannot be cleared now stays recorded.
Status finish_way_back_leftovers(clients::Manifest& manifest);
// The same at the start, on manifest.json as it is, once a room's write a
// kill stopped is settled (settle_codex_config_record).
Status finish_interrupted_way_backs();

// Why the restore of the originals has nothing to give back: no record (none
// made, or the way back already ran), or the records were lost with a
// manifest.json that could not be read (kept aside; the text says where, and
// what the user can still do). Its refusal adds that nothing was changed.
std::string nothing_to_restore_reason();

// Whether the record of where moved conversations came from is there and
// cannot be read (the move back would set it aside).
bool thread_origins_unreadable(const std::filesystem::path& home);
// The record of where moved conversations came from, set aside when it
// cannot be read (".kavex-thread-origins.json.damaged-STAMP"): where it went,
// none when it reads (or there is none).
Result<std::optional<std::filesystem::path>> set_aside_damaged_origins(const std::filesystem::path& home);

}  // namespace kavex::codex
