#pragma once
// The argument of save_provider_gateway.

#include <map>
#include <optional>
#include <string>

#include "core/json/codec.hpp"
#include "core/secret.hpp"

namespace kavex::providers {

// One client's settings inside a gateway; the list form needs all three.
struct ClientConfig {
    std::string base_url;
    std::string model;
    std::optional<std::string> api_format;

    static auto json_record() {
        using R = ClientConfig;
        return json::record<R>("ClientConfig", json::lenient, json::field("base_url", &R::base_url),
                               json::field("model", &R::model), json::field("api_format", &R::api_format));
    }
    friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// A gateway as the front end sends it to be saved; the key is held as a
// secret. The list form needs all five.
struct SaveGateway {
    std::optional<std::string> id;
    std::optional<std::string> expected_revision;
    std::string name;
    std::optional<SecretString> api_key;
    std::map<std::string, ClientConfig> clients;  // by client id

    static auto json_record() {
        using R = SaveGateway;
        return json::record<R>("SaveGateway", json::lenient, json::field("id", &R::id),
                               json::field("expected_revision", &R::expected_revision),
                               json::field("name", &R::name), json::field("api_key", &R::api_key),
                               json::field("clients", &R::clients));
    }
    friend bool operator==(const SaveGateway&, const SaveGateway&) = default;
};

// The reader of save_provider_gateway's `input`.
json::Expected<SaveGateway> read_save_gateway(const json::Value& v);

}  // namespace kavex::providers
