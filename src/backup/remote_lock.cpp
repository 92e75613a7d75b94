/*
 * Parses what servers say about WebDAV locks, keeps this computer's lock records in a JSON file,
 * and tracks the uploads and locks of the running process. The calls that change the file go
 * through one helper, which reads, edits and writes back under a process-wide mutex. HeldLocks
 * lives in memory behind its own mutex. There, quit() sets the flag and wakes until_quit(), then
 * blocks until let_go() has emptied the token set or the bound runs out.
 */
#include "backup/remote_lock.hpp"

#include <algorithm>
#include <charconv>

#include <spdlog/spdlog.h>

#include "backup/dav_xml.hpp"
#include "backup/remote_auth.hpp"
#include "core/atomic.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace kavex::backup {

namespace {

struct LockRecordFile {
    std::vector<LockRecord> locks;

    static auto json_record() {
        using R = LockRecordFile;
        return json::record<R>("LockRecordFile", json::strict, json::field("locks", &R::locks));
    }
};

// The record file is small: a handful of locks at most.
constexpr std::uint64_t kRecordFileCap = 1 << 20;

std::mutex& records_mutex() {
    static std::mutex m;
    return m;
}

// A token as `If` and UNLOCK carry it: in angle brackets, which some servers
// leave out; none when it holds what a header cannot.
std::optional<std::string> bracketed(std::string_view token) {
    token = trim_unicode_space(token);
    // "<urn:a>" and "urn:a" both come out as "<urn:a>"; "<>" keeps its brackets here and is
    // refused by the check below.
    if (token.starts_with('<') && token.ends_with('>') && token.size() > 2) token = token.substr(1, token.size() - 2);
    if (token.empty() || token.find_first_of("<>()\" ") != std::string_view::npos || !valid_header_value(token))
        return std::nullopt;
    return "<" + std::string(token) + ">";
}

// "Second-120" -> 120 s; "Infinite" sets `infinite`.
void read_timeout(std::string_view text, ReportedLock& lock) {
    if (ascii_iequals(text, "Infinite")) {
        lock.infinite = true;
        return;
    }
    constexpr std::string_view second = "Second-";
    if (text.size() <= second.size() || !ascii_iequals(text.substr(0, second.size()), second)) return;
    const std::string_view digits = text.substr(second.size());
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character that is no digit, so "Second-12x" yields 12 with
    // text left over and is refused. The cap leaves room to turn the seconds into milliseconds in
    // 64 bits. A refused text leaves the timeout unset, not zero.
    if (ec != std::errc() || end != digits.data() + digits.size() || n > (1ULL << 40)) return;
    lock.timeout = std::chrono::seconds(static_cast<std::int64_t>(n));
}

// The caller holds records_mutex(), which is not recursive, so it must not be locked again here. A
// failed read goes back as an error, but text that does not parse counts as no records, and the
// next change that alters the list writes over it.
Result<std::vector<LockRecord>> read_unlocked(const std::filesystem::path& file) {
    auto text = TRY(read_optional_file(file, kRecordFileCap));
    if (!text) return std::vector<LockRecord>();
    auto parsed = json::parse_text<LockRecordFile>(*text);
    if (!parsed) {
        spdlog::warn("the record of remote backup locks could not be read and is taken as empty: {}",
                     parsed.error().display());
        return std::vector<LockRecord>();
    }
    return std::move(parsed->locks);
}

Status write_unlocked(const std::filesystem::path& file, std::vector<LockRecord> locks) {
    // No records are stored as no file, which read_unlocked() reads back as an empty list.
    if (locks.empty()) return remove_file_if_exists(file);
    auto text = json::to_pretty(LockRecordFile{std::move(locks)});
    if (!text) return fail(internal_error(text.error().display()));
    return atomic_write(file, *text, true);
}

template <class Change>
Status change_records(const std::filesystem::path& file, Change change) {
    // Held from the read to the write: otherwise two uploads could read the same list and the
    // later write would lose the other's record.
    std::lock_guard lock(records_mutex());
    auto locks = TRY(read_unlocked(file));
    const auto before = locks;
    change(locks);
    if (locks == before) return Status{};
    return write_unlocked(file, std::move(locks));
}

}  // namespace

// A header that is present decides alone: if its token is unusable, the body is not consulted. A
// body that reports several locks gives none, as nothing in it tells which one was just granted.
std::optional<std::string> granted_lock_token(std::optional<std::string_view> header, std::string_view body) {
    if (header) return bracketed(*header);
    const auto locks = reported_locks(body);
    if (locks.size() != 1 || locks.front().token.empty()) return std::nullopt;
    return locks.front().token;
}

// One pass over the tags, with `lock` set only between an activelock's opening and closing tag. A
// lock is added at the closing tag, so an answer cut off inside one reports only those completed
// before it.
std::vector<ReportedLock> reported_locks(std::string_view xml) {
    std::vector<ReportedLock> out;
    std::optional<ReportedLock> lock;
    bool in_token = false;
    // The owner's text: every piece of text inside it (a server may wrap
    // what the LOCK sent in an element of its own, or leave it as it came).
    std::optional<std::size_t> owner_from;
    for_each_xml_tag(xml, [&](const XmlTag& tag) {
        if (tag.name == "activelock") {
            if (!tag.closing && !tag.empty) {
                lock.emplace();
            } else if (tag.closing && lock) {
                out.push_back(std::move(*lock));
                lock.reset();
            }
            return true;
        }
        if (!lock) return true;
        // Until the owner closes, its tags are read only for the text after them, so an href in it
        // is not taken for the token. "<owner>a<href>b</href>c</owner>" gives "a b c".
        if (owner_from) {
            if (tag.closing && tag.name == "owner") {
                owner_from.reset();
                return true;
            }
            if (const auto text = xml_text_at(xml, tag.after); !text.empty()) {
                if (!lock->owner.empty()) lock->owner += ' ';
                lock->owner += text;
            }
            return true;
        }
        // An empty "<owner/>" has no closing tag to come; entering the owner state for it would
        // swallow the rest of the lock.
        if (tag.empty) return true;
        if (tag.name == "owner" && !tag.closing) {
            owner_from = tag.after;
            lock->owner = std::string(xml_text_at(xml, tag.after));
        } else if (tag.name == "locktoken") {
            in_token = !tag.closing;
        } else if (!tag.closing && tag.name == "href" && in_token && lock->token.empty()) {
            // Only an href inside locktoken counts, since a lockroot carries one too. An unusable
            // token stays empty and the lock is still reported.
            lock->token = bracketed(xml_text_at(xml, tag.after)).value_or("");
        } else if (!tag.closing && tag.name == "timeout") {
            read_timeout(xml_text_at(xml, tag.after), *lock);
        }
        return true;
    });
    return out;
}

Result<std::vector<LockRecord>> read_lock_records(const std::filesystem::path& file) {
    std::lock_guard lock(records_mutex());
    return read_unlocked(file);
}

Status keep_lock_record(const std::filesystem::path& file, const LockRecord& record) {
    return change_records(file, [&](std::vector<LockRecord>& locks) {
        // A record kept with an empty token before the LOCK's answer is replaced by the one with
        // its token, because same_lock() goes by URL and owner.
        std::erase_if(locks, [&](const LockRecord& r) { return r.same_lock(record); });
        locks.push_back(record);
    });
}

Status drop_lock_record(const std::filesystem::path& file, const LockRecord& record) {
    return change_records(file, [&](std::vector<LockRecord>& locks) {
        std::erase_if(locks, [&](const LockRecord& r) { return r.same_lock(record); });
    });
}

Status forget_expired_lock_records(const std::filesystem::path& file, std::int64_t now_ms) {
    return change_records(file, [&](std::vector<LockRecord>& locks) {
        for (LockRecord& r : locks) {
            // With now_ms at 5000, a record expiring at 5000 has run out and one at 5001 has not.
            // Records cleared earlier get the same values again, so they alone cause no write.
            if (!r.beside.empty() && r.expires_ms <= now_ms) {
                r.token.clear();
                r.expires_ms = 0;
            }
        }
        std::erase_if(locks, [&](const LockRecord& r) { return r.beside.empty() && r.expires_ms <= now_ms; });
    });
}

bool HeldLocks::begin_upload(const std::string& object, const std::string& owner) {
    std::lock_guard lock(m_);
    // A refused upload leaves the first one's entry as it is, so it must not call end_upload(),
    // which would remove that entry.
    return uploads_.try_emplace(object, owner).second;
}

void HeldLocks::end_upload(const std::string& object) {
    std::lock_guard lock(m_);
    uploads_.erase(object);
}

bool HeldLocks::running(std::string_view owner) const {
    std::lock_guard lock(m_);
    return std::ranges::any_of(uploads_, [&](const auto& upload) { return upload.second == owner; });
}

bool HeldLocks::hold(const std::string& token) {
    std::lock_guard lock(m_);
    // Checked under the mutex that quit() sets the flag under: a token is either in the set before
    // the quit waits, or refused.
    if (quitting_) return false;
    tokens_.insert(token);
    return true;
}

void HeldLocks::let_go(const std::string& token) {
    {
        std::lock_guard lock(m_);
        // Erases one copy through the iterator; erasing by value would drop every equal token of
        // the multiset.
        if (auto it = tokens_.find(token); it != tokens_.end()) tokens_.erase(it);
    }
    given_back_.notify_all();
}

bool HeldLocks::held(std::string_view token) const {
    std::lock_guard lock(m_);
    return tokens_.contains(token);
}

bool HeldLocks::quitting() const {
    std::lock_guard lock(m_);
    return quitting_;
}

async::Task<void> HeldLocks::until_quit() {
    // Only the quit notifies: the wait ends with it, or when the race it is in is lost.
    co_await quit_.wait_unless([this] { return quitting(); });
}

void HeldLocks::quit(std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(m_);
        quitting_ = true;
    }
    // Notified after the flag is set and with m_ released, because the waiters' condition calls
    // quitting(), which locks m_.
    quit_.notify_waiters();
    std::unique_lock lock(m_);
    // Blocks the calling thread, so the uploads need another one to give their locks back on. The
    // wait releases m_ for let_go(), and tokens may remain when the bound runs out.
    given_back_.wait_for(lock, bound, [this] { return tokens_.empty(); });
}

}  // namespace kavex::backup
