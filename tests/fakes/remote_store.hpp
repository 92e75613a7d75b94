#pragma once
// A remote backup store for a ScriptedServer: objects by request path, each
// PUT a new strong ETag unless told otherwise, preconditions (If-Match,
// If-None-Match "*") and collections (MKCOL, PROPFIND) as a WebDAV or S3
// server checks them, and knobs for the answers a real server gives only
// when something goes wrong.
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
    std::optional<int> mkcol_status;
    int propfind_status = 207;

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
            auto it = objects.find(path);
            if (it == objects.end()) return Reply::empty(404);
            Reply reply = Reply::text(200, it->second, "application/octet-stream");
            if (auto e = etag_of(path)) reply.with_header("ETag", *e);
            return reply;
        }
        if (r.method == "PUT") {
            if (put_reply) return *put_reply;
            if (collections.contains(path + "/")) return Reply::empty(409);  // as apache: "Cannot PUT to a collection."
            const bool exists = objects.contains(path);
            if (auto match = r.header("if-match"); match && (!exists || etag_of(path) != *match))
                return Reply::empty(412);
            if (r.header("if-none-match") == "*" && exists) return Reply::empty(412);
            const auto kept = std::exchange(keep_of_next_put, std::nullopt);
            objects[path] = alter_stored ? r.body + "!" : r.body.substr(0, kept.value_or(std::string::npos));
            generation[path] += 1;
            if (kept) return Reply::hanging_up();
            return Reply::empty(exists ? 204 : 201);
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
            if (objects.contains(without_slash(path))) return multistatus(path, "");
            return Reply::empty(404);
        }
        return Reply::empty(405);
    }
    static std::string without_slash(const std::string& path) {
        return path.size() > 1 && path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    }
    static Reply multistatus(const std::string& path, const std::string& type) {
        const std::string resourcetype = type.empty() ? "<lp1:resourcetype/>" : "<lp1:resourcetype>" + type + "</lp1:resourcetype>";
        return Reply::text(207,
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response "
                           "xmlns:lp1=\"DAV:\"><D:href>" +
                               path + "</D:href><D:propstat><D:prop>" + resourcetype +
                               "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n",
                           "text/xml; charset=\"utf-8\"");
    }
};
}  // namespace kavex::fakes
