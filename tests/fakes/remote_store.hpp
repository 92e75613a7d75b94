#pragma once
// A remote backup store for a ScriptedServer: objects by request path, each
// PUT a new strong ETag unless told otherwise, preconditions (If-Match,
// If-None-Match "*"), collections (MKCOL, PROPFIND) and exclusive write
// locks (OPTIONS offers class 2; LOCK, its refresh, UNLOCK and the
// lockdiscovery of a PROPFIND as apache's, a lock on a new object making
// none) as a WebDAV or S3 server checks them, and knobs for the answers a
// real server gives only when something goes wrong. wsgidav() sets it to
// answer as WsgiDAV does, which Debian does not package: a Lock-Token
// without angle brackets, and an empty object made by a lock on a new path.
//
//   fakes::RemoteStore store;
//   server.set_handler([&](const fakes::RecordedRequest& r) { return store.answer(r); });

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

struct RemoteStore {
    enum class Etag { strong, weak, none };
    std::mutex m;
    std::map<std::string, std::string> objects;
    std::map<std::string, int> generation;
    std::set<std::string> collections{"/"};
    Etag etag = Etag::strong;
    bool alter_stored = false;
    std::optional<Reply> put_reply;  // answers a PUT instead of storing
    // The next PUT keeps this much of its body (npos: all of it) in place of
    // the object, and then its connection closes unanswered: an answer lost
    // after the write, or a cut upload on a server that keeps what came of it
    // (rclone, WsgiDAV).
    std::optional<std::size_t> keep_of_next_put;
    std::optional<Reply> get_reply;  // answers every GET instead
    // How many GETs after a PUT still see the object from before it, as on a
    // store that answers the PUT before its write lands (s3rver).
    int reads_behind_put = 0;
    struct Behind {
        std::string path;
        std::optional<std::string> before;
        int left = 0;
    };
    std::optional<Behind> behind;
    std::optional<int> mkcol_status;
    int propfind_status = 207;
    bool offers_locks = true;
    bool lock_makes_object = false;  // an empty one for a lock on a new path, as RFC 4918 has it (WsgiDAV)
    enum class TokenHeader { bracketed, bare, none };  // none: the token only in the lockdiscovery body
    TokenHeader lock_token_header = TokenHeader::bracketed;
    std::map<std::string, std::string> locks;  // path -> its token, "<opaquelocktoken:...>"
    std::map<std::string, int> lock_seconds;   // path -> the Timeout its lock was given
    int locks_given = 0;

    void wsgidav() {
        lock_makes_object = true;
        lock_token_header = TokenHeader::bare;
    }
    std::string activelock(const std::string& path) {
        const std::string& token = locks[path];
        return "<D:activelock><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
               "<D:depth>0</D:depth><D:timeout>Second-" + std::to_string(lock_seconds[path]) +
               "</D:timeout><D:locktoken><D:href>" + token.substr(1, token.size() - 2) +
               "</D:href></D:locktoken></D:activelock>";
    }

    std::optional<std::string> etag_of(const std::string& path) {
        if (etag == Etag::none) return std::nullopt;
        std::string e = "\"g" + std::to_string(generation[path]) + "\"";
        return etag == Etag::weak ? "W/" + e : e;
    }
    Reply answer(const RecordedRequest& r) {
        std::lock_guard lock(m);
        const std::string& path = r.target;
        if (r.method == "GET") {
            if (get_reply) return *get_reply;
            if (behind && behind->path == path && behind->left > 0) {
                --behind->left;
                if (!behind->before) return Reply::empty(404);
                return Reply::text(200, *behind->before, "application/octet-stream");
            }
            auto it = objects.find(path);
            if (it == objects.end()) return Reply::empty(404);
            Reply reply = Reply::text(200, it->second, "application/octet-stream");
            if (auto e = etag_of(path)) reply.with_header("ETag", *e);
            return reply;
        }
        if (r.method == "PUT") return put(r);
        if (r.method == "OPTIONS")
            return Reply::empty(200).with_header("DAV", offers_locks ? "1, 2" : "1").with_header("Allow", "OPTIONS, GET, PUT, MKCOL, PROPFIND, LOCK, UNLOCK");
        if (r.method == "LOCK") {
            if (!offers_locks) return Reply::empty(405);
            const auto seconds = [&r] {
                const std::string t = r.header("timeout").value_or("Second-600");
                return t.starts_with("Second-") ? std::stoi(t.substr(7)) : 600;
            };
            const auto discovery = [this, &path] {
                return Reply::text(200,
                                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                                       activelock(path) + "</D:lockdiscovery></D:prop>\n",
                                   "text/xml; charset=\"utf-8\"");
            };
            if (auto held = locks.find(path); held != locks.end()) {
                // A refresh names the lock in its If header and sends no body.
                if (r.body.empty() && r.header("if").value_or("").find(held->second) != std::string::npos) {
                    lock_seconds[path] = seconds();
                    return discovery();
                }
                return Reply::empty(423);
            }
            if (!preconditions_hold(r)) return Reply::empty(412);
            const std::string token = "<opaquelocktoken:kavex-" + std::to_string(++locks_given) + ">";
            locks[path] = token;
            lock_seconds[path] = seconds();
            if (lock_makes_object && !objects.contains(path)) {
                objects[path] = "";
                generation[path] += 1;
            }
            Reply reply = discovery();
            if (lock_token_header == TokenHeader::bracketed) reply.with_header("Lock-Token", token);
            if (lock_token_header == TokenHeader::bare) reply.with_header("Lock-Token", token.substr(1, token.size() - 2));
            return reply;
        }
        if (r.method == "UNLOCK") {
            auto it = locks.find(path);
            if (it == locks.end() || r.header("lock-token") != it->second) return Reply::empty(409);
            locks.erase(it);
            return Reply::empty(204);
        }
        if (r.method == "MKCOL") {
            if (mkcol_status) return Reply::empty(*mkcol_status);
            if (collections.contains(path) || objects.contains(without_slash(path))) return Reply::empty(405);
            collections.insert(path);
            return Reply::empty(201);
        }
        if (r.method == "PROPFIND") {
            // As apache answers Depth 0: the resource's type, a file's too
            // when it is asked for as a folder.
            if (collections.contains(path) || collections.contains(path + "/"))
                return propfind_status == 207 ? multistatus(path, "<D:collection/>") : Reply::empty(propfind_status);
            if (objects.contains(without_slash(path)) || locks.contains(path))
                return multistatus(path, "", locks.contains(path) ? activelock(path) : "");
            return Reply::empty(404);
        }
        return Reply::empty(405);
    }
    bool preconditions_hold(const RecordedRequest& r) {
        const bool exists = objects.contains(r.target);
        if (auto match = r.header("if-match"); match && (!exists || etag_of(r.target) != *match)) return false;
        return !(r.header("if-none-match") == "*" && exists);
    }
    Reply put(const RecordedRequest& r) {
        const std::string& path = r.target;
        if (put_reply) return *put_reply;
        if (collections.contains(path + "/")) return Reply::empty(409);  // as apache: "Cannot PUT to a collection."
        if (auto lock = locks.find(path);
            lock != locks.end() && r.header("if").value_or("").find(lock->second) == std::string::npos)
            return Reply::empty(423);
        const bool exists = objects.contains(path);
        if (!preconditions_hold(r)) return Reply::empty(412);
        const auto kept = std::exchange(keep_of_next_put, std::nullopt);
        if (reads_behind_put > 0) {
            const auto it = objects.find(path);
            behind = Behind{path, it == objects.end() ? std::nullopt : std::optional<std::string>(it->second),
                            reads_behind_put};
        }
        objects[path] = alter_stored ? r.body + "!" : r.body.substr(0, kept.value_or(std::string::npos));
        generation[path] += 1;
        if (kept) return Reply::hanging_up();
        return Reply::empty(exists ? 204 : 201);
    }
    static std::string without_slash(const std::string& path) {
        return path.size() > 1 && path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    }
    // With the lock in place, when there is one: its lockdiscovery, as apache's answer to allprop has it.
    static Reply multistatus(const std::string& path, const std::string& type, const std::string& lock = {}) {
        const std::string resourcetype =
            (type.empty() ? "<lp1:resourcetype/>" : "<lp1:resourcetype>" + type + "</lp1:resourcetype>") +
            (lock.empty() ? "" : "<D:lockdiscovery>" + lock + "</D:lockdiscovery>");
        return Reply::text(207,
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response "
                           "xmlns:lp1=\"DAV:\"><D:href>" +
                               path + "</D:href><D:propstat><D:prop>" + resourcetype +
                               "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n",
                           "text/xml; charset=\"utf-8\"");
    }
};
}  // namespace kavex::fakes
