/*
 * Builds tar, gzip, xz and zip archives in memory and serves them from loopback HTTPS servers.
 * Entries go through libarchive first; tar header fields it would not write are then patched in,
 * and the checksum is redone after each change. A push stores a commit under a reference and a
 * gzip tar under that commit, so a client asks one server for the commit and then the other for
 * its archive. A further server answers searches over a list of skills. Handlers run on the
 * servers' threads while tests change the tables, so both sides take the lock.
 */
#include "fakes/skill_sites.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kavex::fakes {

namespace {

// The write callback of libarchive: `out` is the string given to archive_write_open2, and
// returning the full length tells libarchive that nothing is left to write again.
la_ssize_t append_to(struct archive*, void* out, const void* buffer, size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Warnings pass: ARCHIVE_WARN is itself negative, but ARCHIVE_FAILED and ARCHIVE_FATAL lie below
// it, and those throw with the archive's own message.
void check(struct archive* a, int rc) {
    if (rc < ARCHIVE_WARN) throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
}

// The archive written by libarchive in the given format.
std::string write_with_libarchive(const std::vector<ArchiveItem>& items, int (*set_format)(struct archive*),
                                  int (*add_filter)(struct archive*) = nullptr) {
    std::string out;
    struct archive* a = archive_write_new();
    check(a, set_format(a));
    if (add_filter) check(a, add_filter(a));
    // Turns off the padding of the last output block, which would otherwise add bytes after the
    // archive's own end.
    check(a, archive_write_set_bytes_in_last_block(a, 1));
    check(a, archive_write_open2(a, &out, nullptr, append_to, nullptr, nullptr));
    for (const ArchiveItem& item : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.path.c_str());
        // A fixed time, so an entry does not depend on when the test runs.
        archive_entry_set_mtime(e, 1'700'000'000, 0);
        switch (item.kind) {
            case ArchiveItem::Kind::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, item.mode.value_or(0644));
                // The header goes out before the data, so libarchive has to know the size by then.
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
                break;
            case ArchiveItem::Kind::Dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                archive_entry_set_perm(e, 0755);
                break;
            case ArchiveItem::Kind::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_perm(e, 0777);
                archive_entry_set_symlink(e, item.link.c_str());
                break;
            case ArchiveItem::Kind::Hardlink:
                // The link target set below is what makes this a hard link; the type stays that of
                // a regular file, and no data follows.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0644);
                archive_entry_set_hardlink(e, item.link.c_str());
                break;
            case ArchiveItem::Kind::Fifo:
                archive_entry_set_filetype(e, AE_IFIFO);
                archive_entry_set_perm(e, 0644);
                break;
            case ArchiveItem::Kind::CharDevice:
                archive_entry_set_filetype(e, AE_IFCHR);
                archive_entry_set_perm(e, 0644);
                archive_entry_set_rdev(e, 0x0103);
                break;
        }
        check(a, archive_write_header(a, e));
        // Data belongs to files alone, so a link or directory with `data` set ignores it. A
        // negative count is passed on as ARCHIVE_FATAL to make check() throw, even where it was a
        // warning.
        if (item.kind == ArchiveItem::Kind::File && !item.data.empty())
            if (archive_write_data(a, item.data.data(), item.data.size()) < 0) check(a, ARCHIVE_FATAL);
        archive_entry_free(e);
    }
    // Closing writes the end of the archive and flushes what a filter still holds; `out` is
    // complete only after it.
    check(a, archive_write_close(a));
    archive_write_free(a);
    return out;
}

// Recomputes the checksum of a 512-byte tar header. The sum counts the checksum field itself as
// eight spaces, so they are filled in first, and it adds bytes as unsigned. It has to run after
// the last change to the block.
void write_checksum(char* block) {
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(block[i]);
    // Six octal digits are enough, as 512 * 255 = 130560 is 0377000. snprintf puts its NUL at
    // offset 154, and the space completes the field.
    std::snprintf(block + 148, 8, "%06o", sum);
    block[155] = ' ';
}

// Changes the header of the entry named `path` as the item asks.
void patch_header(std::string& tar, const ArchiveItem& item) {
    // Walks the stream block by block, file data included, which is why a match needs both the
    // name and the "ustar" magic. The five bytes compared are common to the PAX and GNU flavors.
    for (std::size_t at = 0; at + 512 <= tar.size(); at += 512) {
        char* block = tar.data() + at;
        // strnlen, because a name that fills all 100 bytes has no NUL. The path has to equal the
        // name field exactly, and the first match is taken, so patched items need distinct paths.
        if (std::string_view(block, strnlen(block, 100)) != item.path || std::memcmp(block + 257, "ustar", 5) != 0)
            continue;
        if (item.type_flag) block[156] = *item.type_flag;
        // Eleven octal digits and a NUL: 1000 becomes "00000001750", and the largest size that
        // fits is 8 GiB - 1. Only the header changes; the data blocks stay as they were.
        if (item.header_size) std::snprintf(block + 124, 12, "%011llo", static_cast<unsigned long long>(*item.header_size));
        write_checksum(block);
        return;
    }
    throw std::runtime_error("no header to patch for " + item.path);
}

// A PAX global header as GitHub writes one: "pax_global_header" holding the commit.
std::string global_header(const std::string& comment) {
    // A PAX record starts with its own length, which counts its digits too. For a 40-digit commit
    // the body is 8 + 40 + 1 = 49 bytes, and two digits and a space make 52.
    const std::string body = "comment=" + comment + "\n";
    std::string record = std::to_string(body.size() + 3) + " " + body;
    // With a body of 97 bytes the guess of 100 already has three digits and the record comes to
    // 101, so the length is written again for three digits.
    if (record.size() != body.size() + 3) record = std::to_string(body.size() + 4) + " " + body;
    std::string block(512, '\0');
    std::memcpy(block.data(), "pax_global_header", 17);
    std::snprintf(block.data() + 100, 8, "%07o", 0666);
    std::snprintf(block.data() + 108, 8, "%07o", 0);
    std::snprintf(block.data() + 116, 8, "%07o", 0);
    // The size field holds the record's length before padding: 52 is written as "00000000064".
    std::snprintf(block.data() + 124, 12, "%011zo", record.size());
    std::snprintf(block.data() + 136, 12, "%011o", 0);
    block[156] = 'g';
    // The literal is split because "\000" in one piece would be read as a single octal escape.
    // Magic and version together take 8 bytes.
    std::memcpy(block.data() + 257, "ustar\0" "00", 8);
    write_checksum(block.data());
    // Data in a tar fills whole blocks: 52 bytes grow to 512, so header and record make 1024.
    record.resize((record.size() + 511) / 512 * 512, '\0');
    return block + record;
}

// A made-up commit id: the SHA-1 of a seed such as "owner/repo#1", as 40 lower-case hex digits. It
// depends on the push number and repository, not on the tree, so pushing the same tree twice gives
// two commits.
std::string commit_for(std::uint64_t n, const std::string& repository) {
    const std::string seed = repository + "#" + std::to_string(n);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "%XY" escapes decoded; with `plus_is_space` (a form) "+" is a space.
std::string percent_decode(std::string_view s, bool plus_is_space = false) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after the "%"; one that is cut short or malformed, such
        // as "%4" or "%zz", is kept as it stands.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += plus_is_space && s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Splits before decoding, so an escaped slash stays inside its segment: "/a/feature%2Fx" gives "a"
// and "feature/x". The leading slash is skipped, and a trailing one adds an empty last segment.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t cut = path.find('/', start);
        if (cut == std::string_view::npos) cut = path.size();
        out.push_back(percent_decode(path.substr(start, cut - start)));
        start = cut + 1;
    }
    return out;
}

}  // namespace

std::string build_tar(const std::vector<ArchiveItem>& items, TarFlavor flavor,
                      const std::optional<std::string>& global_comment) {
    std::string tar = write_with_libarchive(
        items, flavor == TarFlavor::Pax ? archive_write_set_format_pax_restricted : archive_write_set_format_gnutar);
    // Patching comes before the global header is put in front, so the scan sees only what
    // libarchive wrote.
    for (const ArchiveItem& item : items)
        if (item.type_flag || item.header_size) patch_header(tar, item);
    return global_comment ? global_header(*global_comment) + tar : tar;
}

std::string tar_of_empty_files(const std::string& folder, std::size_t count) {
    // The first block is the whole entry when the file is empty and its name fits a plain header.
    // Mode, time and the other fields are cloned with it.
    const std::string model = build_tar({ArchiveItem::file(folder + "/0", "")}).substr(0, 512);
    std::string out;
    out.reserve(count * 512);
    for (std::size_t i = 0; i < count; ++i) {
        std::string block = model;
        const std::string name = folder + "/" + std::to_string(i);
        if (name.size() >= 100) throw std::runtime_error("name too long for a plain header");
        // The old name is cleared first so that none of it shows behind a shorter one. The
        // checksum covers the name and is therefore redone for each block.
        std::memset(block.data(), 0, 100);
        std::memcpy(block.data(), name.data(), name.size());
        write_checksum(block.data());
        out += block;
    }
    return out;
}

std::string gzip_bytes(std::string_view data) {
    z_stream z{};
    // Level 1 favors speed over size; adding 16 to the window bits selects a gzip wrapper instead
    // of a zlib one.
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The output buffer holds the worst case from deflateBound, so one call has to finish the
    // stream, and any other result is an error.
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string build_tar_gz(const std::vector<ArchiveItem>& items, TarFlavor flavor,
                         const std::optional<std::string>& global_comment) {
    return gzip_bytes(build_tar(items, flavor, global_comment));
}

// Neither `type_flag` nor `header_size` has an effect here or in build_tar_xz: the patching is
// done by build_tar alone.
std::string build_zip(const std::vector<ArchiveItem>& items) {
    return write_with_libarchive(items, archive_write_set_format_zip);
}

std::string build_tar_xz(const std::vector<ArchiveItem>& items) {
    return write_with_libarchive(items, archive_write_set_format_pax_restricted, archive_write_add_filter_xz);
}

// ---- GitHub -------------------------------------------------------------------

FakeGithub::FakeGithub()
    : api_(ScriptedServer::Options{true, make_test_pki()}),
      archives_(ScriptedServer::Options{true, api_.pki()}) {
    // Both servers present the same PKI, so a client that trusts one CA reaches both. Each answers
    // on its own thread.
    api_.set_handler([this](const RecordedRequest& r) { return commit_reply(r); });
    archives_.set_handler([this](const RecordedRequest& r) { return archive_reply(r); });
}

std::string FakeGithub::push(const std::string& repository, const std::string& reference, const RepositoryTree& tree,
                             bool also_head) {
    std::string commit;
    {
        // The lock is held only to draw the number; the archive is built without it, so the
        // servers can go on answering meanwhile.
        std::lock_guard g(lock_);
        commit = commit_for(++pushes_, repository);
    }
    // "owner/repo" gives "repo"; a name without a slash is kept whole, as npos + 1 is 0.
    const std::string name = repository.substr(repository.find('/') + 1);
    const std::string top = name + "-" + commit;
    std::vector<ArchiveItem> items{ArchiveItem::dir(top + "/")};
    // Each item is copied and only its path gets the top folder; a link's target goes in as given.
    for (ArchiveItem item : tree) {
        item.path = top + "/" + item.path;
        items.push_back(std::move(item));
    }
    std::string bytes = build_tar_gz(items, TarFlavor::Pax, commit);
    // Reference and archive are stored under one lock, so a client that is told the new commit
    // also finds its archive.
    std::lock_guard g(lock_);
    refs_[repository][reference] = commit;
    if (also_head) refs_[repository]["HEAD"] = commit;
    archive_bytes_[commit] = std::move(bytes);
    return commit;
}

void FakeGithub::point(const std::string& repository, const std::string& reference, const std::string& commit) {
    std::lock_guard g(lock_);
    refs_[repository][reference] = commit;
}

void FakeGithub::serve_archive(const std::string& commit, std::string bytes) {
    std::lock_guard g(lock_);
    // Keys are lower case and archive_reply() lowers what it is asked for, so a commit handed out
    // in upper case by point() still finds its archive.
    archive_bytes_[lower(commit)] = std::move(bytes);
}

Reply FakeGithub::commit_reply(const RecordedRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const auto parts = segments(path);
    // Expects /repos/OWNER/REPO/commits/REF. A reference with a slash has to arrive escaped, or it
    // makes a sixth segment and gets the 404.
    if (r.method != "GET" || parts.size() != 5 || parts[0] != "repos" || parts[3] != "commits")
        return Reply::json(404, R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})");
    std::lock_guard g(lock_);
    // A fixed answer comes before the tables, so it also serves a repository that was never
    // pushed.
    if (auto answer = commit_answers_.find(parts[1] + "/" + parts[2]); answer != commit_answers_.end())
        return answer->second;
    auto repo = refs_.find(parts[1] + "/" + parts[2]);
    if (repo == refs_.end())
        return Reply::json(404, R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})");
    auto ref = repo->second.find(parts[4]);
    if (ref == repo->second.end())
        return Reply::json(422, R"({"message":"No commit found for SHA: )" + parts[4] + R"(","status":"422"})");
    return Reply::json(200, R"({"sha":")" + ref->second + R"(","node_id":"C_kwDO","commit":{"message":"update"},)"
                                                         R"("parents":[]})");
}

void FakeGithub::answer_commits(const std::string& repository, Reply reply) {
    std::lock_guard g(lock_);
    commit_answers_.insert_or_assign(repository, std::move(reply));
}

Reply FakeGithub::archive_reply(const RecordedRequest& r) {
    const auto parts = segments(r.target);
    if (r.method != "GET" || parts.size() != 4 || parts[2] != "tar.gz") return Reply::text(404, "404: Not Found");
    std::lock_guard g(lock_);
    // The commit alone picks the archive; owner and repository in the path are not compared with
    // it.
    auto bytes = archive_bytes_.find(lower(parts[3]));
    if (bytes == archive_bytes_.end()) return Reply::text(404, "404: Not Found");
    return Reply::text(200, bytes->second, "application/x-gzip")
        .with_header("Content-Disposition", "attachment; filename=" + parts[1] + "-" + parts[3] + ".tar.gz");
}

// ---- the skill directory ------------------------------------------------------

FakeSkillDirectory::FakeSkillDirectory() : server_(ScriptedServer::Options{true, std::nullopt}) {
    server_.set_handler([this](const RecordedRequest& r) { return search_reply(r); });
}

void FakeSkillDirectory::set_skills(std::vector<DirectorySkill> skills) {
    std::lock_guard g(lock_);
    skills_ = std::move(skills);
}

Reply FakeSkillDirectory::search_reply(const RecordedRequest& r) {
    const auto q = r.target.find('?');
    if (r.method != "GET" || r.target.substr(0, q) != "/api/search") return Reply::json(404, R"({"error":"not found"})");
    std::string query;
    std::size_t limit = 20, offset = 0;
    std::string_view rest = q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        const std::string key(pair.substr(0, eq));
        // A parameter without "=" gets an empty value. Unknown keys are ignored, and the last of a
        // repeated key counts.
        const std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
        if (key == "q") query = value;
        if (key == "limit") limit = std::stoul(value);
        if (key == "offset") offset = std::stoul(value);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    std::lock_guard g(lock_);
    // Points into `skills_`, so the lock has to be held until the body is written. An empty query
    // matches each entry.
    std::vector<const DirectorySkill*> found;
    for (const auto& s : skills_)
        if (lower(s.name).find(lower(query)) != std::string::npos || lower(s.skill_id).find(lower(query)) != std::string::npos)
            found.push_back(&s);
    std::string body = R"({"query":)" + json_str(query) + R"(,"skills":[)";
    // `i` walks the matches and `n` counts those written: with 50 found, offset 40 and limit 20,
    // entries 40 to 49 are sent. An offset past the end gives an empty list.
    for (std::size_t i = offset, n = 0; i < found.size() && n < limit; ++i, ++n) {
        if (n) body += ",";
        body += R"({"id":)" + json_str(found[i]->source + "/" + found[i]->skill_id) + R"(,"skillId":)" +
                json_str(found[i]->skill_id) + R"(,"name":)" + json_str(found[i]->name) +
                R"(,"installs":)" + std::to_string(found[i]->installs) + R"(,"source":)" + json_str(found[i]->source) + "}";
    }
    // The count is that of all matches, not of the page sent.
    body += R"(],"count":)" + std::to_string(found.size()) + "}";
    return Reply::json(200, body);
}

}  // namespace kavex::fakes
