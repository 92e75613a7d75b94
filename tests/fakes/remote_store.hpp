#pragma once
// A remote backup store for a ScriptedServer: objects by request path, each
// PUT a new strong ETag unless told otherwise, preconditions (If-Match,
// If-None-Match "*"), collections (MKCOL, PROPFIND), HEAD, ranged GETs,
// DELETE, MOVE (with Overwrite and an If header that names each locked
// resource's token and, for a tagged resource, its ETag) and exclusive write
// locks (OPTIONS offers class 2; LOCK with its owner, its refresh, UNLOCK
// and the lockdiscovery of a PROPFIND as apache's, a lock on a new object
// making none) as a WebDAV or S3 server checks them. Locks run out after the
// time they were granted, which may be less than asked. Knobs give the
// answers a real server gives only when something goes wrong. wsgidav()
// sets it to answer as WsgiDAV does, which Debian does not package: a
// Lock-Token without angle brackets, an empty object made by a lock on a
// new path, and a PUT's body written into the object as it arrives, so that
// a cut upload leaves what came of it there (give the server's cut handler
// to `cut`).
//
//   fakes::RemoteStore store;
//   server.set_handler([&](const fakes::RecordedRequest& r) { return store.answer(r); });
//   server.set_cut_handler([&](const fakes::RecordedRequest& r) { store.cut(r); });

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

struct RemoteStore {
    using Steady = std::chrono::steady_clock;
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
    bool writes_in_place = false;    // a cut PUT leaves what came in the object (WsgiDAV)
    bool ranges = true;              // answers a ranged GET 206
    std::optional<int> move_status;  // answers every MOVE instead (a server that does not move)
    bool lose_next_move_answer = false;  // the next MOVE is done, and its connection closes unanswered
    std::optional<Reply> lock_reply;     // answers every new LOCK instead
    std::optional<Reply> refresh_reply;  // answers every refresh instead
    int max_lock_seconds = 0;            // 0: grants what is asked
    enum class TokenHeader { bracketed, bare, none };  // none: the token only in the lockdiscovery body
    TokenHeader lock_token_header = TokenHeader::bracketed;
    std::map<std::string, std::string> locks;  // path -> its token, "<opaquelocktoken:...>"
    std::map<std::string, int> lock_seconds;   // path -> the Timeout its lock was given
    std::map<std::string, std::string> lock_owner;
    std::map<std::string, Steady::time_point> lock_until;  // none: never runs out
    int locks_given = 0;

    void wsgidav() {
        lock_makes_object = true;
        lock_token_header = TokenHeader::bare;
        writes_in_place = true;
    }
    std::string activelock(const std::string& path) {
        const std::string& token = locks[path];
        const auto owner = lock_owner.find(path);
        return "<D:activelock><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
               "<D:depth>0</D:depth>" +
               (owner == lock_owner.end() ? std::string() : "<D:owner>" + owner->second + "</D:owner>") +
               "<D:timeout>Second-" + std::to_string(lock_seconds[path]) + "</D:timeout><D:locktoken><D:href>" +
               token.substr(1, token.size() - 2) + "</D:href></D:locktoken></D:activelock>";
    }
    void drop_lock(const std::string& path) {
        locks.erase(path);
        lock_seconds.erase(path);
        lock_owner.erase(path);
        lock_until.erase(path);
    }
    // Locks whose time has passed are gone, as a server lets them go.
    void run_out_locks() {
        const auto now = Steady::now();
        for (auto it = lock_until.begin(); it != lock_until.end();) {
            const std::string path = it->first;
            ++it;
            if (lock_until[path] <= now) drop_lock(path);
        }
    }
    int granted(int asked) const { return max_lock_seconds > 0 ? std::min(asked, max_lock_seconds) : asked; }

    std::optional<std::string> etag_of(const std::string& path) {
        if (etag == Etag::none) return std::nullopt;
        std::string e = "\"g" + std::to_string(generation[path]) + "\"";
        return etag == Etag::weak ? "W/" + e : e;
    }
    // Whether the request's If header names the lock on `path` (where there is one).
    bool unlocked_for(const RecordedRequest& r, const std::string& path) {
        const auto lock = locks.find(path);
        return lock == locks.end() || r.header("if").value_or("").find(lock->second) != std::string::npos;
    }
    static std::string path_of(std::string url) {
        if (const auto scheme = url.find("://"); scheme != std::string::npos) {
            const auto slash = url.find('/', scheme + 3);
            url = slash == std::string::npos ? "/" : url.substr(slash);
        }
        return url;
    }

    Reply answer(const RecordedRequest& r) {
        std::lock_guard lock(m);
        run_out_locks();
        const std::string& path = r.target;
        if (r.method == "GET" || r.method == "HEAD") return get(r);
        if (r.method == "PUT") return put(r);
        if (r.method == "OPTIONS")
            return Reply::empty(200).with_header("DAV", offers_locks ? "1, 2" : "1").with_header("Allow", "OPTIONS, GET, PUT, MKCOL, PROPFIND, LOCK, UNLOCK, MOVE, DELETE");
        if (r.method == "LOCK") return lock_or_refresh(r);
        if (r.method == "UNLOCK") {
            auto it = locks.find(path);
            if (it == locks.end() || r.header("lock-token") != it->second) return Reply::empty(409);
            drop_lock(path);
            return Reply::empty(204);
        }
        if (r.method == "MOVE") return move(r);
        if (r.method == "DELETE") {
            if (!unlocked_for(r, path)) return Reply::empty(423);
            if (!objects.erase(path)) return Reply::empty(404);
            drop_lock(path);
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
    Reply get(const RecordedRequest& r) {
        const std::string& path = r.target;
        if (get_reply && r.method == "GET") return *get_reply;
        std::optional<std::string> body;
        bool current = true;
        if (behind && behind->path == path && behind->left > 0) {
            --behind->left;
            body = behind->before;
            current = false;
        } else if (auto it = objects.find(path); it != objects.end()) {
            body = it->second;
        }
        if (!body) return Reply::empty(404);
        const auto tag = current ? etag_of(path) : std::nullopt;
        Reply reply = Reply::text(200, *body, "application/octet-stream");
        if (auto range = r.header("range"); range && ranges && range->starts_with("bytes=")) {
            std::size_t first = 0;
            std::size_t last = 0;
            const auto dash = range->find('-');
            std::from_chars(range->data() + 6, range->data() + dash, first);
            std::from_chars(range->data() + dash + 1, range->data() + range->size(), last);
            if (first >= body->size()) return Reply::empty(416);
            last = std::min(last, body->size() - 1);
            reply = Reply::text(206, body->substr(first, last - first + 1), "application/octet-stream");
            reply.with_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                   std::to_string(body->size()));
        }
        if (tag) reply.with_header("ETag", *tag);
        if (r.method == "HEAD") {
            reply.content_length = std::to_string(reply.status == 206 ? reply.body.front().bytes.size() : body->size());
            reply.body.clear();
        }
        return reply;
    }
    Reply lock_or_refresh(const RecordedRequest& r) {
        const std::string& path = r.target;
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
        const auto grant = [&](int asked) {
            lock_seconds[path] = granted(asked);
            lock_until[path] = Steady::now() + std::chrono::seconds(lock_seconds[path]);
        };
        // A refresh names the lock in its If header and sends no body.
        if (r.body.empty() && r.has_header("if")) {
            if (refresh_reply) return *refresh_reply;
            auto held = locks.find(path);
            if (held == locks.end() || r.header("if")->find(held->second) == std::string::npos)
                return Reply::empty(412);
            grant(seconds());
            return discovery();
        }
        if (lock_reply) return *lock_reply;
        if (locks.contains(path)) return Reply::empty(423);
        if (!preconditions_hold(r)) return Reply::empty(412);
        const std::string token = "<opaquelocktoken:kavex-" + std::to_string(++locks_given) + ">";
        locks[path] = token;
        grant(seconds());
        if (const auto open = r.body.find(":owner>"); open != std::string::npos) {
            const auto close = r.body.find("</", open);
            lock_owner[path] = r.body.substr(open + 7, close - open - 7);
        }
        if (lock_makes_object && !objects.contains(path)) {
            objects[path] = "";
            generation[path] += 1;
        }
        Reply reply = discovery();
        if (lock_token_header == TokenHeader::bracketed) reply.with_header("Lock-Token", token);
        if (lock_token_header == TokenHeader::bare) reply.with_header("Lock-Token", token.substr(1, token.size() - 2));
        return reply;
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
        if (!unlocked_for(r, path)) return Reply::empty(423);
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
    // A PUT whose connection ended midway, on a server that writes as the body arrives.
    void cut(const RecordedRequest& r) {
        std::lock_guard lock(m);
        if (r.method != "PUT" || !writes_in_place || !unlocked_for(r, r.target) || !preconditions_hold(r)) return;
        objects[r.target] = r.body;
        generation[r.target] += 1;
    }
    Reply move(const RecordedRequest& r) {
        if (move_status) return Reply::empty(*move_status);
        const std::string& from = r.target;
        const std::string to = path_of(r.header("destination").value_or(""));
        if (!objects.contains(from)) return Reply::empty(404);
        if (!unlocked_for(r, from) || !unlocked_for(r, to)) return Reply::empty(423);
        const std::string conditions = r.header("if").value_or("");
        // The version the If header names for the destination, when it names one.
        if (const auto tagged = conditions.find(to + ">"); tagged != std::string::npos) {
            const auto list_end = conditions.find(')', tagged);
            const auto open = conditions.find('[', tagged);
            if (open != std::string::npos && open < list_end) {
                const auto close = conditions.find(']', open);
                if (!objects.contains(to) || etag_of(to) != conditions.substr(open + 1, close - open - 1))
                    return Reply::empty(412);
            }
        }
        const bool existed = objects.contains(to);
        if (existed && r.header("overwrite") == "F") return Reply::empty(412);
        objects[to] = std::move(objects[from]);
        objects.erase(from);
        generation[to] += 1;
        drop_lock(from);
        if (std::exchange(lose_next_move_answer, false)) return Reply::hanging_up();
        return Reply::empty(existed ? 204 : 201);
    }
    static std::string without_slash(const std::string& path) {
        return path.size() > 1 && path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    }
    // With the lock in place, when there is one: its lockdiscovery, as apache's answer to allprop has it.
    static Reply multistatus(const std::string& path, const std::string& type, const std::string& lock = {}) {
        const std::string resourcetype =
            (type.empty() ? "<lp1:resourcetype/>" : "<lp1:resourcetype>" + type + "</lp1:resourcetype>") +
            "<D:lockdiscovery>" + lock + "</D:lockdiscovery>";
        return Reply::text(207,
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response "
                           "xmlns:lp1=\"DAV:\"><D:href>" +
                               path + "</D:href><D:propstat><D:prop>" + resourcetype +
                               "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n",
                           "text/xml; charset=\"utf-8\"");
    }
};
}  // namespace kavex::fakes
