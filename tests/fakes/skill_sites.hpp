#pragma once
// The remote skill sites on loopback, over HTTPS with a test CA: GitHub's
// REST API (the commit a reference names), its archive host (a repository's
// gzip tar at a commit, one top folder "<repo>-<commit>/" and a PAX global
// header, as GitHub writes them), and the public skill directory's search.
// Archives are written at start by libarchive, with a few header fields
// changed afterwards where a test needs an entry libarchive will not write.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

// One entry of an archive to write.
struct ArchiveItem {
    enum class Kind : std::uint8_t { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
    Kind kind = Kind::File;
    std::string path;
    std::string data;  // a file's content
    std::string link;  // a link's target
    // Written into the entry's header afterwards (the checksum mended): a type
    // flag such as '7' (contiguous), or a size the data does not have.
    std::optional<char> type_flag;
    std::optional<std::uint64_t> header_size;
    // A file's permission bits (0644 when none).
    std::optional<unsigned> mode;

    static ArchiveItem file(std::string path, std::string data) { return {Kind::File, std::move(path), std::move(data)}; }
    static ArchiveItem program(std::string path, std::string data) {
        ArchiveItem item{Kind::File, std::move(path), std::move(data)};
        item.mode = 0755;
        return item;
    }
    static ArchiveItem hardlink(std::string path, std::string target) {
        return {Kind::Hardlink, std::move(path), {}, std::move(target)};
    }
    static ArchiveItem dir(std::string path) { return {Kind::Dir, std::move(path)}; }
    static ArchiveItem symlink(std::string path, std::string target) {
        return {Kind::Symlink, std::move(path), {}, std::move(target)};
    }
};

enum class TarFlavor : std::uint8_t { Pax, Gnu };

// The tar stream, preceded by a PAX global header carrying `global_comment` when given.
std::string build_tar(const std::vector<ArchiveItem>& items, TarFlavor flavor = TarFlavor::Pax,
                      const std::optional<std::string>& global_comment = std::nullopt);
// `count` empty files "<folder>/<n>" as tar headers only, cloned from one
// libarchive wrote (cheap enough for tens of thousands), without the end blocks.
std::string tar_of_empty_files(const std::string& folder, std::size_t count);
std::string gzip_bytes(std::string_view data);
std::string build_tar_gz(const std::vector<ArchiveItem>& items, TarFlavor flavor = TarFlavor::Pax,
                         const std::optional<std::string>& global_comment = std::nullopt);
std::string build_zip(const std::vector<ArchiveItem>& items);
// A PAX tar compressed with xz, as the Node.js project publishes its Linux builds.
std::string build_tar_xz(const std::vector<ArchiveItem>& items);

// A repository's tree as GitHub's archive holds it: paths relative to the
// top folder, which the archive adds.
using RepositoryTree = std::vector<ArchiveItem>;

class FakeGithub {
public:
    FakeGithub();

    [[nodiscard]] std::string api_origin() const { return api_.origin(); }
    [[nodiscard]] std::string archive_origin() const { return archives_.origin(); }
    [[nodiscard]] const TestPki& pki() const { return api_.pki(); }

    // The repository's reference now names a new commit holding the tree
    // ("HEAD" as well when `also_head`); the commit id is returned.
    std::string push(const std::string& repository, const std::string& reference, const RepositoryTree& tree,
                     bool also_head = true);
    // The commit id answered for the reference, upper case or however given.
    void point(const std::string& repository, const std::string& reference, const std::string& commit);
    // The archive served for a commit, whatever its tree.
    void serve_archive(const std::string& commit, std::string bytes);

    // Every commit request for the repository ("owner/repo") answered so,
    // whatever its reference: a hang-up, a hang, a status.
    void answer_commits(const std::string& repository, Reply reply);

    // Replies taken before the tables, in order.
    void script_commit(Reply reply) { api_.enqueue(std::move(reply)); }
    void script_archive(Reply reply) { archives_.enqueue(std::move(reply)); }

    [[nodiscard]] std::vector<RecordedRequest> api_requests() const { return api_.requests(); }
    [[nodiscard]] std::vector<RecordedRequest> archive_requests() const { return archives_.requests(); }

private:
    Reply commit_reply(const RecordedRequest& r);
    Reply archive_reply(const RecordedRequest& r);

    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, std::string>> refs_;  // "owner/repo" -> reference -> commit
    std::map<std::string, std::string> archive_bytes_;               // commit (lower case) -> tar.gz
    std::map<std::string, Reply> commit_answers_;                    // "owner/repo" -> the answer to each commit request
    std::uint64_t pushes_ = 0;
    // Last, so that it stops answering before what it answers from goes.
    ScriptedServer api_;
    ScriptedServer archives_;
};

// One entry of the directory as its search answers it.
struct DirectorySkill {
    std::string skill_id;
    std::string name;
    std::uint64_t installs = 0;
    std::string source;
};

class FakeSkillDirectory {
public:
    FakeSkillDirectory();

    [[nodiscard]] std::string origin() const { return server_.origin(); }
    [[nodiscard]] const TestPki& pki() const { return server_.pki(); }

    // The entries a search finds (a name or skill id holding the query, case ignored).
    void set_skills(std::vector<DirectorySkill> skills);
    void script(Reply reply) { server_.enqueue(std::move(reply)); }
    [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    Reply search_reply(const RecordedRequest& r);

    mutable std::mutex lock_;
    std::vector<DirectorySkill> skills_;
    // Last, so that it stops answering before what it answers from goes.
    ScriptedServer server_;
};

}  // namespace kavex::fakes
