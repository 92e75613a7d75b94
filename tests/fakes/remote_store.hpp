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
            const bool exists = objects.contains(path);
            if (auto match = r.header("if-match"); match && (!exists || etag_of(path) != *match))
                return Reply::empty(412);
            if (r.header("if-none-match") == "*" && exists) return Reply::empty(412);
            objects[path] = alter_stored ? r.body + "!" : r.body;
            generation[path] += 1;
            return Reply::empty(exists ? 204 : 201);
        }
        if (r.method == "MKCOL") {
            if (mkcol_status) return Reply::empty(*mkcol_status);
            if (collections.contains(path)) return Reply::empty(405);
            collections.insert(path);
            return Reply::empty(201);
        }
        if (r.method == "PROPFIND") return Reply::empty(collections.contains(path) ? propfind_status : 404);
        return Reply::empty(405);
    }
};
}  // namespace kavex::fakes
