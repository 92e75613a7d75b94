/*
 * Converts the list's file summaries to one block of bytes and back; reading and writing the file
 * itself is left to the caller. Out appends fields and In takes them off the front in the same
 * order, with no names or tags between them, so each put function and its get function must change
 * together, along with the version. Decoding gives either every row or nothing, so a caller never
 * sees part of a cache.
 */
#include "sessions/summary_cache.hpp"

#include <cstring>

#include "core/text.hpp"

namespace kavex::sessions {

namespace {

// The first bytes name the file and its layout; a change of layout takes a
// new version, and a file of any other version is read as empty.
constexpr std::string_view kMagic = "kavex session summaries\n";
constexpr std::uint32_t kVersion = 1;

// Numbers take eight little-endian bytes, a bool one byte, and strings and lists start with their
// count. A digest has a fixed size and needs no length.
class Out {
public:
    void u8(bool v) { s_.push_back(v ? '\1' : '\0'); }
    void u64(std::uint64_t v) { append_le64(s_, v); }
    void str(std::string_view v) {
        u64(v.size());
        s_.append(v);
    }
    void strs(const std::vector<std::string>& v) {
        u64(v.size());
        for (const auto& x : v) str(x);
    }
    void digest(const Sha256Digest& d) { s_.append(reinterpret_cast<const char*>(d.data()), d.size()); }
    // Open to the encoder so it can add the magic without a length, hash what is written so far
    // and move the result out.
    std::string& text() { return s_; }

private:
    std::string s_;
};

// Every read is checked against what is left: a damaged length ends the
// reading, never reads past the end.
class In {
public:
    // Keeps only a view, so the bytes must outlive the reader; the strings it hands out are
    // copies.
    explicit In(std::string_view s) : s_(s) {}
    bool u8(bool& v) {
        // Only 0 and 1 are ever written, so any other byte means the reading is out of step.
        if (s_.empty() || static_cast<unsigned char>(s_[0]) > 1) return false;
        v = s_[0] == '\1';
        s_.remove_prefix(1);
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (s_.size() < 8) return false;
        v = 0;
        // The cast to unsigned char prevents sign extension, which would set all higher bits for
        // bytes from 0x80 up. Bytes 01 02 followed by zeros give 513.
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(s_[i])} << (8 * i);
        s_.remove_prefix(8);
        return true;
    }
    // Undoes the cast made when writing, so times before 1970 survive the round trip.
    bool i64(std::int64_t& v) {
        std::uint64_t u = 0;
        if (!u64(u)) return false;
        v = static_cast<std::int64_t>(u);
        return true;
    }
    bool str(std::string& v) {
        std::uint64_t n = 0;
        if (!u64(n) || n > s_.size()) return false;
        v.assign(s_.substr(0, n));
        s_.remove_prefix(n);
        return true;
    }
    // The count is checked before the resize, which would otherwise allocate for any number read.
    // Dividing what is left avoids the overflow that multiplying a huge count by eight could
    // cause.
    bool strs(std::vector<std::string>& v) {
        std::uint64_t n = 0;
        // Each string takes at least its length.
        if (!u64(n) || n > s_.size() / 8) return false;
        v.resize(n);
        for (auto& x : v)
            if (!str(x)) return false;
        return true;
    }
    bool digest(Sha256Digest& d) {
        if (s_.size() < d.size()) return false;
        std::memcpy(d.data(), s_.data(), d.size());
        s_.remove_prefix(d.size());
        return true;
    }
    [[nodiscard]] bool empty() const { return s_.empty(); }

private:
    std::string_view s_;
};

void put_counts(Out& o, const CodexCounts& c) {
    o.str(c.session_id);
    o.str(c.project);
    o.str(c.title);
    o.str(c.title_b);
    o.u64(c.a);
    o.u64(c.b);
    o.u64(c.unreadable);
    o.strs(c.warnings);
    o.u8(c.titles);
    o.u8(c.skipped);
}

// The && chain reads from left to right and stops at the first failure, so its order is the file
// layout and must match put_counts.
bool get_counts(In& in, CodexCounts& c) {
    return in.str(c.session_id) && in.str(c.project) && in.str(c.title) && in.str(c.title_b) && in.u64(c.a) &&
           in.u64(c.b) && in.u64(c.unreadable) && in.strs(c.warnings) && in.u8(c.titles) && in.u8(c.skipped);
}

void put_summary(Out& o, std::string_view key, const FileSummary& f) {
    o.str(key);
    o.u64(f.read_from.device);
    o.u64(f.read_from.inode);
    o.u64(f.read_from.size);
    o.u64(static_cast<std::uint64_t>(f.read_from.mtime_ns));
    const SessionRow& r = f.row;
    o.str(r.id);
    o.str(r.session_id);
    o.str(r.title);
    o.str(r.project);
    o.str(r.agent);
    o.str(r.updated_at);
    o.u8(r.archived);
    o.u64(r.message_count);
    o.str(r.storage);
    o.strs(f.warnings);
    o.u8(f.titled);
    // This flag tells the reader whether counts and two digests follow or the next row begins.
    o.u8(f.progress.has_value());
    if (f.progress) {
        put_counts(o, f.progress->counts);
        o.digest(f.progress->head);
        o.digest(f.progress->tail);
    }
}

// On failure the output may be partly filled, so the caller must discard it. Expects a fresh
// summary: without the flag, progress is left as it was.
bool get_summary(In& in, KeptSummary& out) {
    FileSummary& f = out.second;
    SessionRow& r = f.row;
    bool progress = false;
    FileStamp& s = f.read_from;
    if (!(in.str(out.first) && in.u64(s.device) && in.u64(s.inode) && in.u64(s.size) && in.i64(s.mtime_ns) &&
          in.str(r.id) && in.str(r.session_id) && in.str(r.title) && in.str(r.project) && in.str(r.agent) &&
          in.str(r.updated_at) && in.u8(r.archived) && in.u64(r.message_count) && in.str(r.storage) &&
          in.strs(f.warnings) && in.u8(f.titled) && in.u8(progress)))
        return false;
    if (!progress) return true;
    CodexProgress& p = f.progress.emplace();
    return get_counts(in, p.counts) && in.digest(p.head) && in.digest(p.tail);
}

}  // namespace

// magic, version, count, the rows, then the SHA-256 of all before it: a file
// cut short or changed anywhere fails the digest.
std::string encode_summary_cache(const std::vector<std::pair<std::string_view, const FileSummary*>>& rows) {
    Out o;
    o.text().append(kMagic);
    o.u64(kVersion);
    o.u64(rows.size());
    for (const auto& [key, summary] : rows) put_summary(o, key, *summary);
    // The digest is computed before it is appended, so it covers everything from the magic to the
    // last row and not itself.
    o.digest(sha256_digest(o.text()));
    return std::move(o.text());
}

std::optional<std::vector<KeptSummary>> decode_summary_cache(std::string_view bytes) {
    constexpr std::size_t kDigest = sizeof(Sha256Digest);
    // Ensures room for magic, version, count and digest, so the subtraction below cannot wrap. A
    // cache with no rows has exactly this size and decodes to an empty list.
    if (bytes.size() < kMagic.size() + 16 + kDigest || !bytes.starts_with(kMagic)) return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - kDigest);
    Sha256Digest stored{};
    std::memcpy(stored.data(), bytes.data() + body.size(), kDigest);
    In in(body.substr(kMagic.size()));
    std::uint64_t version = 0, count = 0;
    // The version is tested before the digest, so a file of another layout is dismissed without
    // hashing it.
    if (!in.u64(version) || version != kVersion || !in.u64(count)) return std::nullopt;
    if (sha256_digest(body) != stored) return std::nullopt;
    std::vector<KeptSummary> out;
    // A row takes far more than 64 bytes: no count can make a huge reservation.
    if (count > body.size() / 64) return std::nullopt;
    // Even a row with empty strings, no warnings and no progress takes 115 bytes, so the limit
    // above never refuses a count that fits its rows.
    out.resize(count);
    for (auto& kept : out)
        if (!get_summary(in, kept)) return std::nullopt;
    // Bytes left after the last row mean the count and the contents disagree, so the whole cache
    // is refused.
    if (!in.empty()) return std::nullopt;
    return out;
}

}  // namespace kavex::sessions
