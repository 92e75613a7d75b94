/*
 * Lists, reads, exports, archives and deletes the chat sessions of several coding agents, held in
 * session files, an OpenCode database or OpenCode JSON storage. A session id alone picks the
 * store: two prefixes mean OpenCode, anything else must be a file id, which is found by walking
 * the session directories again. A listing walks the files, takes their summaries from a cache
 * shared under one mutex or reads them on several threads, then adds database rows and the storage
 * rows the database lacks. Archive and delete run one at a time under a second mutex, and deletes
 * compare the caller's revision with a fresh read before changing anything.
 */
#include "sessions/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <set>

#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/parallel.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "sessions/codex_index.hpp"
#include "sessions/codex_summary.hpp"
#include "sessions/discovery.hpp"
#include "sessions/file_reader.hpp"
#include "sessions/opencode_db.hpp"
#include "sessions/opencode_storage.hpp"
#include "sessions/summary_cache.hpp"

namespace kavex::sessions {

namespace {

// Links two places: create_staging names its directories with this prefix, and list_sessions
// recognises leftovers by it. Two messages in delete_legacy spell the same text out by hand, so a
// change has to reach them as well.
constexpr std::string_view kStagingPrefix = ".kavex-session-delete-";

std::string agent_label(std::string_view agent) { return std::string(agent); }

}  // namespace

// --- listing and lookup ---------------------------------------------------------

Result<CollectedFiles> collect_session_files(const SessionRoots& roots) {
    // The table order is the order in which roots are walked. Codex has two roots, and the
    // archived flag of a file comes only from the root it was found under.
    std::vector<SessionFile> table{{roots.codex_home / "sessions", "codex", false},
                                   {roots.codex_home / "archived_sessions", "codex", true},
                                   {roots.claude_dir / "projects", "claude", false}};
    if (roots.gemini_home) table.push_back({*roots.gemini_home / "tmp", "gemini", false});
    CollectedFiles out;
    for (const auto& root : table) {
        auto info = platform::stat_nofollow(root.path);
        if (!info) {
            // A root that does not exist just means there are no sessions of that kind, so it
            // passes without a warning. Other errors are reported, and the remaining roots are
            // still walked.
            if (info.error() == std::errc::no_such_file_or_directory) continue;
            out.warnings.push_back(path_warning(
                root.path,
                fmt::format("无法读取 {} 会话目录：{}", agent_label(root.agent), io_failure_from_code(info.error()).text)));
            continue;
        }
        // The look at the root does not follow links, so a symbolic link to a directory is skipped
        // here with a warning too.
        if (info->kind != platform::FileKind::directory) {
            out.warnings.push_back(path_warning(root.path, fmt::format("已跳过 {} 非普通会话目录。", agent_label(root.agent))));
            continue;
        }
        // Unlike the problems above, an error returned by the walk ends the whole collection, and
        // with it the listing or lookup that asked for it.
        TRY(walk_session_dir(root.path, root.agent, root.archived, 0, out.files, out.warnings));
    }
    // Runs once after the loop, so that it works on the files of all clients together rather than
    // on each root separately.
    keep_newest_files(out.files, out.warnings);
    return out;
}

// Looks an id up by collecting all session files afresh and comparing the id computed for each, so
// the cost grows with the number of files. Nothing is remembered between calls, which means a file
// moved or removed since the last listing is noticed here. Warnings from the collection are
// dropped.
Result<SessionFile> find_file_session(const SessionRoots& roots, std::string_view id) {
    // Checking the form first, exactly 64 hex digits, refuses a malformed id without touching the
    // disk. The cast matters because isxdigit is undefined for negative char values.
    const bool form = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                      });
    if (!form) return refuse("会话标识无效，请刷新列表。", RefusalReason::not_found);
    auto collected = TRY(collect_session_files(roots));
    for (auto& f : collected.files)
        if (session_file_id(f) == id) return std::move(f);
    return refuse("会话已移除或不在支持的客户端目录中，请刷新。", RefusalReason::not_found);
}

// Reads the index as one JSON object per line, mapping thread ids to names. Trouble with the file
// costs titles and never fails the caller: the result is then empty or holds what was read up to
// that point, mostly with a warning. A file that cannot be looked at, such as a missing one, gives
// an empty index silently.
CodexTitleIndex read_codex_title_index(const fs::path& codex_home, std::vector<std::string>& warnings) {
    constexpr std::uint64_t kIndexMax = 33'554'432;
    constexpr std::size_t kLineMax = 2'097'152;
    CodexTitleIndex index;
    const fs::path path = codex_home / "session_index.jsonl";
    auto info = platform::stat_nofollow(path);
    if (!info) return index;
    if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink ||
        info->size > kIndexMax) {
        warnings.push_back(path_warning(path, "Codex 标题索引不可读取，已使用会话正文标题。"));
        return index;
    }
    auto file = platform::open_read(path, true);
    if (!file) {
        warnings.push_back(path_warning(path, "Codex 标题索引读取失败。"));
        return index;
    }
    std::string text;
    {
        auto bytes = platform::read_to_end_limited(*file, kIndexMax + 1);
        if (!bytes) {
            warnings.push_back(path_warning(path, "Codex 标题索引未完整读取。"));
            return index;
        }
        text = std::move(*bytes);
    }
    // Each piece runs up to and including its newline, and a last line without one still counts.
    // For "ab\ncd" the pieces are 0 to 3 and 3 to 5.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        // An overlong line stops the reading, but the titles found before it are kept.
        if (end - start > kLineMax) {
            warnings.push_back(path_warning(path, "Codex 标题索引未完整读取。"));
            break;
        }
        auto parsed = json::parse_json_value(std::string_view(text).substr(start, end - start));
        // Moved on before the parse result is looked at, so that skipping a bad line still
        // advances; otherwise the loop would stay on that line for good.
        start = end;
        if (!parsed) continue;
        const auto* id = (*parsed)["id"].if_string();
        const auto* name = (*parsed)["thread_name"].if_string();
        // A later line for the same id replaces the earlier one, so the last name in the file
        // wins. A name of nothing but white space is passed over and leaves an earlier name in
        // place.
        if (id && name && !trim_unicode_space(*name).empty())
            index.insert_or_assign(*id, take_chars(*name, kTitleChars));
    }
    return index;
}

CodexTitleIndex read_codex_titles(const fs::path& codex_home, std::vector<std::string>& warnings) {
    // A name the user gave a thread (the session index of older Codex) wins
    // over the title Codex made itself.
    CodexTitleIndex titles = read_codex_thread_titles(codex_home, warnings);
    for (auto& [id, name] : read_codex_title_index(codex_home, warnings)) titles.insert_or_assign(id, std::move(name));
    return titles;
}

namespace {

// Summaries (offset 0, limit 0) of files seen by earlier listings, valid while
// the file is the same one (device and inode) with the size and modification
// time it was read with: the same test the reader's own revision relies on.
// A later listing then reads only the files that changed. With a cache file,
// they outlive the process: the file is read when it is not the one this
// process last read or wrote, and written again after a listing that read
// any file or no longer lists one it holds.
constexpr std::size_t kSummaryCacheMax = 20'000;
constexpr std::uint64_t kCacheFileMax = 256ull << 20;
struct Kept {
    // Shared, so that a hit is copied outside the lock.
    std::shared_ptr<const FileSummary> summary;
    // The cache file generation that holds it (0: none).
    std::uint64_t on_disk = 0;
};
std::mutex g_summary_mutex;
// Entries of deleted files may stay until the map is next cleared. They do no harm, since lookups
// start from the files the walk has just found.
std::unordered_map<std::string, Kept> g_summaries;
struct CacheFile {
    fs::path path;
    FileStamp seen;  // as last read or written
    std::uint64_t generation = 0;
    // How many summaries the file holds; list_sessions compares it with the hits to notice rows
    // for files that are gone.
    std::size_t rows = 0;
};
std::optional<CacheFile> g_cache_file;  // under g_summary_mutex

std::string summary_key(const SessionFile& file) {
    return file.agent + (file.archived ? ":a:" : ":s:") + file.path.native();
}

// Brings the kept summaries up to the cache file when another process (or
// no one yet) put there what this one has not read.
void load_cache_file(const fs::path& path) {
    // The stamp is taken from the open handle and not from the path, so stamp and contents belong
    // to the same file even if another process replaces the path in between. Anything but a
    // regular file is treated as absent.
    auto opened = platform::open_read(path, true);
    std::optional<platform::FileInfo> info;
    if (opened)
        if (auto i = platform::stat_open(*opened); i && i->kind == platform::FileKind::regular) info = *i;
    std::lock_guard lock(g_summary_mutex);
    if (g_cache_file && g_cache_file->path == path && info && g_cache_file->seen == file_stamp(*info)) return;
    // A new generation number outdates every on_disk mark at once, without a walk over the map.
    // Counting starts at 1, so the mark 0 of a freshly read summary never matches.
    const std::uint64_t generation = g_cache_file ? g_cache_file->generation + 1 : 1;
    // Recorded before the contents are read: a file that is absent, too large or undecodable is
    // thus known to hold 0 rows, and an unchanged bad file is not read again by the next listing.
    g_cache_file = CacheFile{path, info ? file_stamp(*info) : FileStamp{}, generation, 0};
    if (!info || info->size > kCacheFileMax) return;
    auto bytes = platform::read_to_end_limited(*opened, kCacheFileMax);
    if (!bytes) return;
    // A damaged or foreign file holds nothing: every file is read afresh and
    // the next write replaces it.
    auto rows = decode_summary_cache(*bytes);
    if (!rows) return;
    g_cache_file->rows = rows->size();
    // The sum counts keys present on both sides twice, so the map may be cleared a little early.
    // With 15,000 kept and 6,000 read, 21,000 exceeds the limit: the map is emptied and then holds
    // the 6,000.
    if (g_summaries.size() + rows->size() > kSummaryCacheMax) g_summaries.clear();
    // Rows from the file replace those in memory without comparing their age. An outdated one is
    // caught later, when summarise_file compares its stamp with the walk's.
    for (auto& [key, summary] : *rows)
        g_summaries.insert_or_assign(std::move(key),
                                     Kept{std::make_shared<const FileSummary>(std::move(summary)), generation});
}

// The summaries of this listing's files, and only those: the cache stays as
// large as the list. A failed write costs the next start some reading, and
// is not worth a warning on the list.
void write_cache_file(const fs::path& path, const std::vector<SessionFile>& files) {
    // Only the pointers are copied under the lock; encoding and writing happen outside it. These
    // shared pointers keep the summaries alive for the raw pointers in the view, even if another
    // thread clears the map meanwhile.
    std::vector<std::pair<std::string, std::shared_ptr<const FileSummary>>> rows;
    {
        std::lock_guard lock(g_summary_mutex);
        rows.reserve(files.size());
        for (const auto& file : files) {
            std::string key = summary_key(file);
            if (auto it = g_summaries.find(key); it != g_summaries.end())
                rows.emplace_back(std::move(key), it->second.summary);
        }
    }
    std::vector<std::pair<std::string_view, const FileSummary*>> view;
    view.reserve(rows.size());
    for (const auto& [key, summary] : rows) view.emplace_back(key, summary.get());
    if (!atomic_write(path, encode_summary_cache(view), true)) return;
    // The new file's stamp is remembered so that the next load sees its own write and skips
    // reading it back. If the look fails, the empty stamp makes that load read the file.
    auto info = platform::stat_nofollow(path);
    std::lock_guard lock(g_summary_mutex);
    const std::uint64_t generation = g_cache_file ? g_cache_file->generation + 1 : 1;
    g_cache_file = CacheFile{path, info ? file_stamp(*info) : FileStamp{}, generation, rows.size()};
    // Another listing may have replaced an entry while the file was being written. Comparing
    // pointers marks only the summaries that really went into it; a replaced one keeps its older
    // mark and counts as not on disk.
    for (const auto& [key, summary] : rows)
        if (auto it = g_summaries.find(key); it != g_summaries.end() && it->second.summary == summary)
            it->second.on_disk = generation;
}

Result<FileSummary> read_summary(const SessionFile& file, const TitleWanted& title_wanted,
                                 const FileSummary* earlier) {
    if (file.agent == "codex") return summarise_codex_rollout(file, title_wanted, earlier);
    // The stamps around the read detect a file that grew or was replaced during it. If they
    // differ, the summary is still returned for this listing, but without a stamp, and so is not
    // cached.
    auto before = platform::stat_nofollow(file.path);
    auto read = TRY(read_file_session(file, 0, 0));
    auto after = platform::stat_nofollow(file.path);
    FileSummary out{std::move(read.session), std::move(read.warnings)};
    // Kept only when the file stood still while it was read.
    if (before && after && file_stamp(*before) == file_stamp(*after)) out.read_from = file_stamp(*after);
    return out;
}

// How a listing's summaries were come by: whether the cache file still
// holds exactly them.
struct Outcome {
    std::atomic<std::size_t> read{0};        // summaries read from their file and kept
    std::atomic<std::size_t> not_on_disk{0};  // kept ones the cache file lacks
    std::atomic<std::size_t> on_disk{0};
};

// The walk's look at the file decides whether the kept summary still holds;
// one kept without its title holds only while the title is not wanted.
Result<FileSummary> summarise_file(const SessionFile& file, const TitleWanted& title_wanted, Outcome& outcome) {
    const std::string key = summary_key(file);
    std::shared_ptr<const FileSummary> kept;
    bool on_disk = false;
    // A zero modification time means the walk has no usable stamp, so the cache is not asked and
    // the file is read.
    if (file.seen.mtime_ns != 0) {
        std::lock_guard lock(g_summary_mutex);
        if (auto it = g_summaries.find(key); it != g_summaries.end()) {
            kept = it->second.summary;
            on_disk = g_cache_file && it->second.on_disk == g_cache_file->generation;
        }
    }
    // A matching stamp is not enough by itself. A summary kept without a title while the index
    // supplied one has to be read again once the index no longer names that session.
    if (kept && kept->read_from == file.seen && (kept->titled || !title_wanted(kept->row.session_id))) {
        ++(on_disk ? outcome.on_disk : outcome.not_on_disk);
        return *kept;
    }
    // The outdated summary goes along as the earlier one. The local shared pointer keeps it alive
    // during the read, even if another thread clears or replaces the entry.
    auto read = read_summary(file, title_wanted, kept.get());
    if (read && read->read_from.mtime_ns != 0) {
        ++outcome.read;
        auto shared = std::make_shared<const FileSummary>(*read);
        std::lock_guard lock(g_summary_mutex);
        // A full map is emptied rather than trimmed entry by entry. The only cost is reading again
        // later, as results already handed out are separate copies.
        if (g_summaries.size() >= kSummaryCacheMax) g_summaries.clear();
        g_summaries.insert_or_assign(key, Kept{std::move(shared), 0});
    }
    return read;
}

// Every file's summary, read by a few threads at once: the files are
// independent and the results keep the files' order.
std::vector<Result<FileSummary>> summarise_files(const std::vector<SessionFile>& files, const TitleWanted& title_wanted,
                                                 Outcome& outcome) {
    // Each thread fills only the slot of its own index, so the slots need no lock and keep the
    // order of the files. The optional stands for a slot not yet filled.
    std::vector<std::optional<Result<FileSummary>>> slots(files.size());
    // Files in the page cache read in parallel as well as the cores allow.
    const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // Small lists are not worth many threads: 50 files use 1 and 200 files use 3, while 1,000
    // files on 12 cores stop at 8. The clamp above also covers hardware_concurrency returning 0
    // for unknown.
    const std::size_t threads = std::min<std::size_t>(cores, std::max<std::size_t>(1, files.size() / 64));
    for_each_index(files.size(), threads, [&](std::size_t i) {
        // An exception becomes the error of this one file, which the listing shows as a warning,
        // and does not leave the worker thread.
        try {
            slots[i].emplace(summarise_file(files[i], title_wanted, outcome));
        } catch (const std::exception& e) {
            slots[i].emplace(fail(internal_error(e.what())));
        }
    });
    std::vector<Result<FileSummary>> out;
    out.reserve(files.size());
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

}  // namespace

// Clears memory only; the cache file stays on disk and the next listing may load it again. Both
// parts must go together: generations start again at 1, and a surviving entry marked 1 would
// wrongly count as present in the next cache file.
void forget_session_summaries() {
    std::lock_guard lock(g_summary_mutex);
    g_summaries.clear();
    g_cache_file.reset();
}

// Fails as a whole only when collecting the session files fails. Trouble with a single file or
// with an OpenCode store becomes a warning beside the sessions that could be read.
Result<SessionList> list_sessions(const SessionRoots& roots) {
    auto collected = TRY(collect_session_files(roots));
    SessionList list;
    list.warnings = std::move(collected.warnings);
    const bool any_codex = std::any_of(collected.files.begin(), collected.files.end(),
                                       [](const SessionFile& f) { return f.agent == "codex"; });
    auto index = any_codex ? read_codex_titles(roots.codex_home, list.warnings) : CodexTitleIndex{};
    // A Codex row whose title the index gives needs no title of its own.
    const TitleWanted title_wanted = [&index](std::string_view session_id) {
        return index.empty() || !index.contains(session_id);
    };
    // Must come before the summaries are taken, since their hits are judged against the generation
    // this sets.
    if (roots.summary_cache) load_cache_file(*roots.summary_cache);
    Outcome outcome;
    auto summaries = summarise_files(collected.files, title_wanted, outcome);
    if (roots.summary_cache) {
        bool stale = outcome.read > 0 || outcome.not_on_disk > 0;
        {
            std::lock_guard lock(g_summary_mutex);
            // Catches rows for files that have disappeared. If the file holds 5 rows and the
            // listing matched 4 of them with nothing newly read, 5 differs from 4 and the file is
            // written again without the fifth.
            stale = stale || !g_cache_file || g_cache_file->rows != outcome.on_disk;
        }
        if (stale) write_cache_file(*roots.summary_cache, collected.files);
    }
    for (std::size_t i = 0; i < collected.files.size(); ++i) {
        const SessionFile& file = collected.files[i];
        auto& read = summaries[i];
        if (!read) {
            list.warnings.push_back(path_warning(file.path, read.error().message()));
            continue;
        }
        SessionRow row = std::move(read->row);
        // The index title is laid over the row after caching, so the cached summary keeps its own
        // title and a renamed thread shows its new name without its file being read again.
        if (row.agent == "codex" && !index.empty())
            if (auto it = index.find(row.session_id); it != index.end()) row.title = it->second;
        for (auto& w : read->warnings) list.warnings.push_back(path_warning(file.path, w));
        list.sessions.push_back(std::move(row));
    }

    if (roots.opencode_db) {
        auto info = platform::stat_nofollow(*roots.opencode_db);
        if (!info) {
            if (info.error() != std::errc::no_such_file_or_directory)
                list.warnings.push_back(fmt::format("OpenCode：{}", io_error(info.error()).message()));
        } else {
            // Wrapped in a lambda so that TRY leaves only this block on an error. Written inline,
            // it would abandon the whole listing.
            auto listed = [&]() -> Result<RowsAndWarnings> {
                auto db = TRY(open_opencode_db(*roots.opencode_db, false));
                return list_opencode_db_sessions(db, *roots.opencode_db);
            }();
            if (!listed) {
                list.warnings.push_back(fmt::format("OpenCode：{}", listed.error().message()));
            } else {
                for (auto& r : listed->rows) list.sessions.push_back(std::move(r));
                for (auto& w : listed->warnings) list.warnings.push_back(std::move(w));
            }
        }
    }

    if (roots.opencode_storage) {
        const fs::path& root = *roots.opencode_storage;
        std::vector<std::string> legacy_warnings;
        std::vector<SessionRow> legacy_rows;
        bool failed = false;
        std::string failure;
        // Links are followed here, so a storage root that is itself a link to a directory is
        // scanned. If the root is no directory, the scan is skipped and the listing call below
        // decides the outcome.
        if (auto followed = platform::stat_follow(root); followed && followed->kind == platform::FileKind::directory) {
            auto guard = confine_storage_path(root, true, root);
            std::error_code ec;
            fs::directory_iterator it;
            if (guard) it = fs::directory_iterator(root, ec);
            if (!guard || ec) {
                failed = true;
                failure = guard ? io_error(ec).message() : guard.error().message();
            } else {
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                    if (ec) break;
                    // Such a directory remains when delete_legacy could not finish or clean up.
                    // One warning is enough however many there are, and the sessions are still
                    // listed.
                    if (it->path().filename().native().starts_with(kStagingPrefix)) {
                        legacy_warnings.emplace_back(
                            "OpenCode 存储中有未完成的会话移除暂存，请根据其中的 manifest.json 恢复文件后再继续管理。");
                        break;
                    }
                }
            }
        }
        if (!failed) {
            auto files = list_storage_session_files(root);
            if (!files) {
                failed = true;
                failure = files.error().message();
            } else {
                for (const auto& f : *files) {
                    auto row = [&]() -> Result<SessionRow> {
                        auto read = TRY(read_storage_json(f, root));
                        return storage_session_row(root, f, read.value);
                    }();
                    if (row)
                        legacy_rows.push_back(std::move(*row));
                    else
                        legacy_warnings.push_back(row.error().message());
                }
            }
        }
        // On failure this single message stands for the store; warnings gathered on the way,
        // including the one about staging, are dropped.
        if (failed) {
            list.warnings.push_back(fmt::format("OpenCode 历史会话：{}", failure));
        } else {
            // At this point the list's OpenCode rows come only from the database. A session
            // present in both stores is therefore shown once, with its database row.
            std::set<std::string, std::less<>> in_db;
            for (const auto& r : list.sessions)
                if (r.agent == "opencode") in_db.insert(r.session_id);
            for (auto& r : legacy_rows)
                if (!in_db.contains(r.session_id)) list.sessions.push_back(std::move(r));
            for (auto& w : legacy_warnings) list.warnings.push_back(std::move(w));
        }
    }

    sort_session_rows(list.sessions);
    return list;
}

// --- reading and export ---------------------------------------------------------

namespace {

// The two prefixes cannot be confused: the ninth character is '-' in one and ':' in the other.
// Neither form can pass as a file id, which is hex digits only.
bool is_legacy_id(std::string_view id) { return id.size() >= 14 && id.starts_with("opencode-json:"); }
bool is_database_id(std::string_view id) { return id.size() >= 9 && id.starts_with("opencode:"); }

Result<SessionDetail> read_database_session(const fs::path& db_path, std::string_view id) {
    auto db = TRY(open_opencode_db(db_path, false));
    // Both queries run in one read transaction, so a write by another process cannot slip in
    // between finding the session and reading it.
    auto tx = sqlite::Transaction::begin(db, "BEGIN DEFERRED");
    if (!tx) return refuse(kOpencodeQueryFailed, RefusalReason::busy);
    auto row = TRY(find_opencode_db_session(db, db_path, id));
    return read_opencode_db_session(db, std::move(row));
}

}  // namespace

namespace {

// Gives the session its index title if there is one and otherwise leaves the title from the file.
// It reads the title sources afresh on each call.
void apply_codex_title(const SessionRoots& roots, SessionDetail& detail, std::vector<std::string>& warnings) {
    auto titles = read_codex_titles(roots.codex_home, warnings);
    if (auto it = titles.find(detail.session.session_id); it != titles.end()) detail.session.title = it->second;
}

}  // namespace

// Pages are cut in two ways. Codex and Claude files are read with the offset and limit handed down
// to the reader; the OpenCode stores and Gemini files are read whole and cut by page_of at the
// end.
Result<SessionDetail> read_session(const SessionRoots& roots, std::string_view id, std::uint64_t offset,
                                   std::uint64_t limit) {
    limit = clamp_page_limit(limit);
    SessionDetail detail;
    if (is_legacy_id(id)) {
        if (!roots.opencode_storage) return refuse("OpenCode 历史存储未启用。", RefusalReason::unsupported);
        auto file = TRY(find_storage_session(*roots.opencode_storage, id));
        detail = TRY(read_storage_session(*roots.opencode_storage, file)).detail;
    } else if (is_database_id(id)) {
        if (!roots.opencode_db) return refuse("OpenCode 会话目录未启用。", RefusalReason::unsupported);
        detail = TRY(read_database_session(*roots.opencode_db, id));
    } else {
        auto file = TRY(find_file_session(roots, id));
        if (file.agent == "gemini") {
            detail = TRY(read_file_session(file, 0, UINT64_MAX));
        } else {
            detail = TRY(read_file_session(file, offset, limit));
            if (file.agent == "codex") apply_codex_title(roots, detail, detail.warnings);
            // Returns past the page_of below because the messages are already one page. Cutting
            // again at offset 50 would skip the very 50 messages just read.
            return detail;
        }
    }
    detail.messages = page_of(std::move(detail.messages), offset, limit);
    return detail;
}

namespace {

// Four leading spaces make the text a Markdown code block, so headings or markers inside a message
// are not rendered. "a\r\nb" becomes two indented lines without the carriage return; empty text
// adds nothing, and a closing newline adds no extra line.
void append_indented(std::string& out, std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out += "    ";
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace

namespace {

void append_message_markdown(std::string& out, const SessionMessage& message) {
    out += fmt::format("\n## {} {}\n", message.role, message.timestamp);
    for (const auto& block : message.blocks) {
        out += fmt::format("\n### {} {}\n\n", block.kind, block.name);
        // Stays outside the indented text, since an image link inside a code block would show as
        // plain characters.
        if (block.data_url) out += fmt::format("![会话内嵌图片]({})\n\n", *block.data_url);
        append_indented(out, block.text);
    }
}

constexpr std::string_view kExportIncomplete = "会话存在未完整读取的内容，请先查看提示，避免导出不完整记录。";

}  // namespace

Result<std::string> export_session_markdown(const SessionRoots& roots, std::string_view id) {
    SessionDetail detail;
    std::string body;
    if (is_legacy_id(id) || is_database_id(id)) {
        // These stores are read whole: every message is at hand at once.
        if (is_legacy_id(id)) {
            if (!roots.opencode_storage) return refuse("OpenCode 历史存储未启用。", RefusalReason::unsupported);
            auto file = TRY(find_storage_session(*roots.opencode_storage, id));
            detail = TRY(read_storage_session(*roots.opencode_storage, file)).detail;
        } else {
            if (!roots.opencode_db) return refuse("OpenCode 会话目录未启用。", RefusalReason::unsupported);
            detail = TRY(read_database_session(*roots.opencode_db, id));
        }
        for (const auto& message : detail.messages) append_message_markdown(body, message);
    } else {
        auto file = TRY(find_file_session(roots, id));
        if (file.agent == "gemini") {
            detail = TRY(read_file_session(file, 0, UINT64_MAX));
            for (const auto& message : detail.messages) append_message_markdown(body, message);
        } else {
            // One pass: Codex's event copies are kept aside and used only
            // when the file has no response items.
            std::string events;
            bool any_item = false;
            detail = TRY(read_file_items(file, 0, 0, [&](bool event_stream, const SessionMessage& message) {
                if (!event_stream) any_item = true;
                append_message_markdown(event_stream ? events : body, message);
            }));
            // With one response item and forty event copies, only the item is exported. With no
            // item at all, the events become the body.
            if (!any_item) body = std::move(events);
            if (file.agent == "codex") {
                std::vector<std::string> ignored;  // the file itself was read whole
                apply_codex_title(roots, detail, ignored);
            }
        }
    }
    // One check for all stores, made before any output is put together: a warning from the read
    // means something may be missing, and the export is refused rather than given out in part.
    if (!detail.warnings.empty()) return refuse(kExportIncomplete, RefusalReason::content_unsupported);
    std::string out = fmt::format("# {}\n\n客户端：{}\n\n项目：{}\n", detail.session.title, detail.session.agent,
                                  detail.session.project);
    out += body;
    return out;
}

// --- archive and delete ---------------------------------------------------------

namespace {

// Serialises archive and delete within the process. A holder that ended by an
// exception leaves it poisoned: later operations refuse rather than guess.
std::mutex g_operation_mutex;
// Read and written only while g_operation_mutex is held. Nothing sets it back, so it lasts until
// the process ends.
bool g_operation_poisoned = false;
std::atomic<LegacyMoveHook> g_move_hook{nullptr};

class OperationGuard {
public:
    OperationGuard() : lock_(g_operation_mutex), unwinding_(std::uncaught_exceptions()) {}
    ~OperationGuard() {
        // Comparing counts, rather than testing for any exception, keeps a guard created during
        // unwinding from poisoning the lock on a normal exit: 1 before and 1 after is no increase.
        // The destructor body runs before lock_ is released, so the flag is written under the
        // mutex. Errors returned as a Result do not count.
        if (std::uncaught_exceptions() > unwinding_) g_operation_poisoned = true;
    }
    bool poisoned() const { return g_operation_poisoned; }

private:
    std::lock_guard<std::mutex> lock_;
    int unwinding_;
};

constexpr std::string_view kLockUnavailable = "会话操作锁不可用，请稍后重试。";

// Expects the operation lock to be held by the caller. OpenCode ids do not reach the refusal for
// other clients: they fail the form check in find_file_session and come back as not found.
Status archive_locked(const SessionRoots& roots, std::string_view id, bool archived) {
    auto file = TRY(find_file_session(roots, id));
    if (file.agent != "codex") {
        // The refusal names the session's own client.
        std::string client = file.agent == "claude" ? "Claude Code" : file.agent == "gemini" ? "Gemini CLI" : file.agent;
        return refuse(fmt::format("{} 会话暂不支持归档，请保留原文件后手动管理。", client), RefusalReason::unsupported);
    }
    // Asking for the state the session is already in succeeds and touches nothing.
    if (file.archived == archived) return {};
    const auto summary = TRY(summarise_codex_rollout(file));
    return move_codex_session(roots, file, summary.row.session_id, archived);
}


// Creates the directory inside the storage root, so that moving files into it is ordinarily a
// rename within one file system.
Result<fs::path> create_staging(const fs::path& root) {
    for (int attempt = 0;; ++attempt) {
        fs::path staging = root / (std::string(kStagingPrefix) + random_suffix());
        std::error_code ec;
        if (fs::create_directory(staging, ec)) return staging;
        // create_directory returns false with no error when the directory already exists, so that
        // case falls through to a new suffix, as does file_exists. After 17 tries, attempts 0 to
        // 16, it gives up.
        if (ec && ec != std::errc::file_exists) return fail(io_error(ec));
        if (attempt >= 16) return fail(io_error(std::make_error_code(std::errc::file_exists)));
    }
}

// Tells a person how to put files back by hand: entry i of files is the path, relative to the
// storage root, of the file staged under the name i. The order of the list therefore must match
// the order of the moves.
struct Manifest {
    std::string session_id;
    std::string revision;
    std::vector<std::string> files;
    static auto json_record() {
        return json::record<Manifest>("Manifest", json::lenient, json::field("session_id", &Manifest::session_id),
                                      json::field("revision", &Manifest::revision),
                                      json::field("files", &Manifest::files));
    }
};

// Moves the session's files into a staging directory first and removes them only when all have
// been moved. Until then a failure can be undone by moving them back.
Status delete_legacy(const fs::path& root, std::string_view id, const std::optional<std::string>& revision) {
    auto file = TRY(find_storage_session(root, id));
    auto read = TRY(read_storage_session(root, file));
    // A missing revision is refused like a wrong one. This comes before staging is created, so a
    // refusal leaves nothing on disk.
    if (!revision || *revision != read.detail.revision)
        return refuse("历史会话已变化，请重新读取后确认删除。", RefusalReason::changed_meanwhile);

    const fs::path staging = TRY(create_staging(root));
    // Removes the staging directory on the early returns before any move, and after a complete
    // rollback. The keep flag must be set wherever the directory still holds session files.
    struct StagingCleanup {
        fs::path path;
        bool keep = false;
        ~StagingCleanup() {
            if (keep) return;
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{staging};

    Manifest manifest{read.detail.session.session_id, read.detail.revision, {}};
    std::vector<fs::path> relatives;
    for (const auto& [path, bytes] : read.files) {
        fs::path rel;
        auto p = path.begin();
        bool inside = true;
        // Compares whole path components, not characters, so /a/storage2 does not pass as lying
        // under /a/storage. With root /a/storage, the path /a/storage/session/x.json leaves
        // session/x.json. The check after the loop also refuses the root itself.
        for (auto r = root.begin(); r != root.end(); ++r, ++p)
            if (p == path.end() || *p != *r) {
                inside = false;
                break;
            }
        if (!inside || p == path.end()) return refuse("会话删除路径超出受控目录。", RefusalReason::unsafe_path);
        for (; p != path.end(); ++p) rel /= *p;
        manifest.files.push_back(path_text(rel));
        relatives.push_back(rel);
    }
    auto text = json::to_pretty(manifest);
    if (!text) return fail(internal_error(text.error().display()));
    // Written before the first move, so that even a process stopped halfway leaves a record of
    // where each staged file belongs.
    TRY(atomic_write(staging / "manifest.json", *text, true));

    std::vector<std::size_t> moved;
    std::optional<KavexError> move_error;
    for (std::size_t i = 0; i < read.files.size(); ++i) {
        const auto& [path, bytes] = read.files[i];
        // Each file is read again right before its own move, because OpenCode may have written to
        // it since the revision was checked. Different bytes stop the delete and start the
        // rollback.
        auto again = read_storage_json(path, root);
        if (!again) {
            move_error = std::move(again).error();
            break;
        }
        if (again->bytes != bytes) {
            move_error = refusal_error("历史会话正在更新，未完成删除。", RefusalReason::changed_meanwhile);
            break;
        }
        if (auto ec = platform::rename_replace(path, staging / std::to_string(i))) {
            move_error = io_error(ec);
            break;
        }
        moved.push_back(i);
        // Runs after the move is recorded and while the operation lock is held. The mutex is not
        // recursive, so the hook must not call back into archive or delete.
        if (auto hook = g_move_hook.load()) hook(i);
    }
    if (move_error) {
        bool all_back = true;
        // Moves the files back in reverse order. If something new has appeared at a former path,
        // the staged file stays where it is, because the rename would overwrite the newer one.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            const fs::path former = root / relatives[*it];
            if (platform::stat_nofollow(former)) {
                all_back = false;
                continue;
            }
            if (platform::rename_replace(staging / std::to_string(*it), former)) all_back = false;
        }
        // With everything back, staging holds only the manifest; the cleanup removes it and the
        // caller gets the error that stopped the delete.
        if (all_back) return fail(std::move(*move_error));
        cleanup.keep = true;
        return refuse(
            "历史会话删除中断，部分文件保留在 OpenCode 存储中的 .kavex-session-delete-* 目录。请按 manifest.json "
            "恢复，未覆盖外部新文件。",
            RefusalReason::partly_done);
    }
    // All files have been moved, so the session is already gone for the client. Removal is done
    // here and not in the destructor, because only here can a failure be reported, as partly done.
    cleanup.keep = true;
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec)
        return refuse("会话已从客户端移除，但暂存文件清理未完成，请检查 OpenCode 的 .kavex-session-delete-* 目录。",
                      RefusalReason::partly_done);
    return {};
}

// Checks the revision and deletes the rows within one transaction. Each early return leaves before
// the commit, so a failed statement does not leave a half-deleted session committed.
Status delete_database(const fs::path& db_path, std::string_view id, const std::optional<std::string>& revision) {
    if (!revision) return refuse("请先读取最新会话再确认删除 OpenCode 数据库记录。", RefusalReason::changed_meanwhile);
    auto db = TRY(open_opencode_db(db_path, true));
    // IMMEDIATE takes SQLite's write lock before the session is read. No other connection can then
    // change it between the revision check and the deletes.
    auto tx = sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
    if (!tx) return refuse(kOpencodeQueryFailed, RefusalReason::busy);
    auto row = TRY(find_opencode_db_session(db, db_path, id));
    // Copied because the row is moved into the read just below, while the statements still need
    // its id.
    const std::string session_id = row.session_id;
    auto read = TRY(read_opencode_db_session(db, std::move(row)));
    if (read.revision != *revision || !read.warnings.empty())
        return refuse("OpenCode 会话已变化或读取不完整，请重新读取后再确认删除。", RefusalReason::changed_meanwhile);
    static constexpr std::string_view kBySession[] = {"part",          "message",           "session_message",
                                                      "session_pending", "session_inbox", "instruction_entry",
                                                      "instruction_state"};
    // Binds the session id as the only parameter and returns the number of rows the statement
    // changed. A statement that cannot be prepared, bound or run is reported as busy.
    auto run = [&](std::string_view sql) -> Result<std::int64_t> {
        auto stmt = db.prepare(sql);
        if (!stmt || !stmt->bind(1, std::string_view(session_id)) || !stmt->step())
            return refuse(kOpencodeQueryFailed, RefusalReason::busy);
        return db.changes();
    };
    // SQL cannot bind a table name, so it is formatted in from the constant list above. Not every
    // database has all of these tables, and preparing a delete on a missing one would fail.
    for (auto table : kBySession)
        if (opencode_table_exists(db, table)) TRY(run(fmt::format("DELETE FROM {} WHERE session_id=?1", table)));
    if (opencode_table_exists(db, "event_sequence")) TRY(run("DELETE FROM event_sequence WHERE aggregate_id=?1"));
    std::int64_t removed = 0;
    if (opencode_table_exists(db, "session_v2")) removed += TRY(run("DELETE FROM session_v2 WHERE id=?1"));
    if (opencode_table_exists(db, "session")) removed += TRY(run("DELETE FROM session WHERE id=?1"));
    // Only rows of the two session tables count. If neither had the session, it is reported as not
    // found and the deletes above are not committed.
    if (removed == 0) return refuse("OpenCode 会话已移除，请刷新。", RefusalReason::not_found);
    if (!tx->commit()) return refuse(kOpencodeQueryFailed, RefusalReason::busy);
    return {};
}

// Unlike the OpenCode deletes, a missing revision does not refuse here; it only skips the
// comparison. The id is checked in either case.
Status delete_file(const SessionRoots& roots, std::string_view id, const std::optional<std::string>& revision) {
    auto file = TRY(find_file_session(roots, id));
    // Taken before the read, so a write during or after it shows as a difference from these
    // values. For Codex, the size and time are handed on to delete_codex_session.
    auto before = platform::stat_nofollow(file.path);
    if (!before) return fail(io_error(before.error()));
    auto read = TRY(read_file_session(file, 0, 0));
    if (revision && *revision != read.revision)
        return refuse("会话已被更新，请重新读取后确认删除。", RefusalReason::changed_meanwhile);
    // The id from the fresh read must still be the one asked for; otherwise the file found by the
    // walk no longer stands for the session the user chose.
    if (read.session.id != id)
        return refuse("会话在列表刷新后发生变化，请重新选择。", RefusalReason::changed_meanwhile);
    if (file.agent == "codex")
        return delete_codex_session(roots, file, read.session.session_id, before->size, before->mtime_ns);
    return remove_session_file(file.path);
}

}  // namespace

Status set_session_archived(const SessionRoots& roots, std::string_view id, bool archived) {
    OperationGuard guard;
    if (guard.poisoned()) return refuse(kLockUnavailable, RefusalReason::system_unavailable);
    return archive_locked(roots, id, archived);
}

Status delete_session(const SessionRoots& roots, std::string_view id, const std::optional<std::string>& revision) {
    OperationGuard guard;
    if (guard.poisoned()) return refuse(kLockUnavailable, RefusalReason::system_unavailable);
    if (id.starts_with("opencode-json:")) {
        if (!roots.opencode_storage) return refuse("OpenCode 历史存储未启用。", RefusalReason::unsupported);
        return delete_legacy(*roots.opencode_storage, id, revision);
    }
    if (id.starts_with("opencode:")) {
        if (!roots.opencode_db) return refuse("OpenCode 会话目录未启用。", RefusalReason::unsupported);
        return delete_database(*roots.opencode_db, id, revision);
    }
    return delete_file(roots, id, revision);
}

// Passing a null pointer turns the hook off again. The store is atomic, so it may be called while
// a delete runs, and takes effect from the next file moved.
void set_legacy_move_hook(LegacyMoveHook hook) { g_move_hook.store(hook); }

}  // namespace kavex::sessions
