#pragma once
// The remote of the encrypted resource backup and the version of its object
// that the user last saw. Both refuse keys they do not have; whether the
// values make sense is checked by the remote commands.

#include <optional>
#include <string>

#include "core/json/codec.hpp"
#include "core/secret.hpp"

namespace kavex::backup {

struct Remote {
    std::string kind;  // "webdav" or "s3"
    std::string endpoint;
    std::string object_key;
    std::string username;
    SecretString password;
    std::string access_key_id;
    SecretString secret_access_key;
    std::string region;
    std::string bucket;
    SecretString session_token;

    static auto json_record() {
        using R = Remote;
        return json::record<R>(
            "Remote", json::strict, json::field("kind", &R::kind), json::field("endpoint", &R::endpoint),
            json::field("object_key", &R::object_key), json::field("username", &R::username).defaulted(),
            json::field("password", &R::password).defaulted(),
            json::field("access_key_id", &R::access_key_id).defaulted(),
            json::field("secret_access_key", &R::secret_access_key).defaulted(),
            json::field("region", &R::region).defaulted(), json::field("bucket", &R::bucket).defaulted(),
            json::field("session_token", &R::session_token).defaulted());
    }
    friend bool operator==(const Remote&, const Remote&) = default;
};

struct RemoteVersion {
    bool exists = false;
    std::optional<std::string> etag;
    std::optional<std::string> sha256;

    static auto json_record() {
        using R = RemoteVersion;
        return json::record<R>("Version", json::strict, json::field("exists", &R::exists),
                               json::field("etag", &R::etag), json::field("sha256", &R::sha256));
    }
    friend bool operator==(const RemoteVersion&, const RemoteVersion&) = default;
};

}  // namespace kavex::backup
