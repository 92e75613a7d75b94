// The written forms of the settings records: compact (replies), pretty in
// declaration order (the settings text stored through the client-file
// transaction), the value form (support report) and the sorted settings.json
// form. Byte-exact, stable, and each reads back to the record it came from.

#include <gtest/gtest.h>

#include <limits>

#include "core/json/codec.hpp"
#include "settings/settings_records.hpp"

using namespace kavex;
using namespace kavex::settings;

namespace {

// Every field set, maps filled out of order, both LocalProvider shapes, a free
// JSON value with unsorted members and a float, extreme integers, escapes.
Settings full_settings() {
    Settings s;
    s.schema_version = 7;
    s.language = "zh-CN";
    s.theme = "dark";
    s.issuer = "https://id.kavex.example";
    s.client_id = "kavex-desktop";
    s.relay_base_url = "https://relay.kavex.example";
    s.selection_group = "默认";
    s.selection_model = std::nullopt;

    AppliedBinding binding;
    binding.desktop_config = DesktopConfigVersion{"https://id.kavex.example/api/desktop/config", 1, 9007199254740991};
    binding.codex_provider_id = "kavex";
    binding.credential_ref = CredentialRef{"user", "https://id.kavex.example", "sub-1", 42, std::nullopt};
    binding.claude_models = std::nullopt;
    binding.vault_handle = "vh-1";
    binding.model = "gpt-5";
    binding.relay_base_url = "https://relay.kavex.example";
    binding.applied_at = "2025-01-02T03:04:05Z";
    binding.verified_at = std::nullopt;
    binding.verification = "ok";
    binding.configuration_fingerprint = "fp";
    AgentState codex;
    codex.applied_binding = binding;
    codex.connected = true;
    codex.full_access = true;
    codex.codex_multi_agent = CodexMultiAgent{true, 4};
    codex.model = "gpt-5";
    AgentState claude;
    claude.unmanaged_after_migration = true;
    s.agents = {{"codex", codex}, {"claude", claude}};

    CredentialRef plain{"user", "https://id.kavex.example", "sub-1", std::nullopt, std::nullopt};
    s.configuration_keys = {{"codex-cli", plain},
                            {"Zed", plain},
                            {"alpha", CredentialRef{"local", "i", "s", -1, std::string(64, 'a')}},
                            {"codex", plain}};

    LocalProvider bare;
    bare.id = "p1";
    bare.revision = "r1";
    bare.agent = "claude";
    bare.name = "Mine";
    bare.base_url = "https://api.example.com";
    bare.model = "m";
    bare.masked_key = "sk-abc…wxyz";
    bare.vault_handle = "local-provider-p1";
    PlatformBinding pb;
    pb.line_base_url = std::nullopt;
    pb.advanced.reasoning_effort = "high";
    pb.advanced.model_context_window = std::numeric_limits<std::int64_t>::max();
    pb.issuer = "https://id.kavex.example";
    pb.subject = "sub-1";
    pb.key_id = -3;
    pb.line_id = "hk";
    pb.models = {"b", "a"};
    pb.website = "https://kavex.example";
    LocalProvider bound = bare;
    bound.id = "p2";
    bound.agent = "codex";
    bound.api_format = "openai_chat";
    bound.platform = pb;
    s.local_providers = {{"p2", bound}, {"p1", bare}};

    ConnectionMode route;
    route.mode = "route";
    route.default_provider = "p2";
    route.members = {"p2", "p1"};
    route.fingerprint = "f";
    route.member_revisions = {{"p2", "r1"}, {"p1", "r1"}};
    route.proxy_fingerprint = "pf";
    route.backup_id = "b1";
    route.catalog_before = "{\"models\":[]}";
    route.claude_picker_before = json::parse_json_value(R"({"b":[1,2.5,"x"],"a":{"d":null,"c":true}})").value();
    ConnectionMode direct;
    direct.mode = "direct";
    direct.default_provider = "p1";
    direct.members = {"p1"};
    s.connection_modes = {{"codex", route}, {"claude", direct}};

    s.provider_gateways = {{"gw", ProviderGateway{"gw", "2", "Gate", {{"z", "1"}, {"a", "2"}}}}};
    s.pending_local_credential_cleanup = {"h2", "h1", "h2"};
    s.notify = NotifySettings{1000, false, "low", "2025-01-02T03:04:05+08:00"};
    s.quota_per_unit = std::numeric_limits<std::int64_t>::min();
    s.close_to_tray = true;
    s.autostart = false;
    s.telemetry_opted_in = true;
    s.lines_mode = "auto";
    s.pinned_line = "hk";
    s.cli_key_id = 42;
    s.cli_key_masked = "sk-abc…wxyz";
    s.cli_key_source = "user";
    s.cli_key_issuer = "https://id.kavex.example";
    s.cli_key_subject = "line\nfeed\ttab\x1b/\"\\é中";
    s.disclosure_accepted = true;
    return s;
}

// Compact: declaration order, no whitespace (the snapshot's "settings").
constexpr const char* kCompact =
    R"~({"schema_version":7,"language":"zh-CN","theme":"dark","issuer":"https://id.kavex.example",)~"
    R"~("client_id":"kavex-desktop","relay_base_url":"https://relay.kavex.example","selection_group":"默认",)~"
    R"~("selection_model":null,"agents":{"claude":{"applied_binding":null,"connected":false,)~"
    R"~("unmanaged_after_migration":true,"full_access":false,"codex_multi_agent":null,"model":null},)~"
    R"~("codex":{"applied_binding":{"desktop_config":{"backend_url":"https://id.kavex.example/api/desktop/config",)~"
    R"~("schema_version":1,"config_version":9007199254740991},"codex_provider_id":"kavex",)~"
    R"~("credential_ref":{"source":"user","issuer":"https://id.kavex.example","subject":"sub-1",)~"
    R"~("id":42,"local_handle":null},"claude_models":null,"vault_handle":"vh-1","model":"gpt-5",)~"
    R"~("relay_base_url":"https://relay.kavex.example","applied_at":"2025-01-02T03:04:05Z",)~"
    R"~("verified_at":null,"verification":"ok","configuration_fingerprint":"fp"},"connected":true,)~"
    R"~("unmanaged_after_migration":false,"full_access":true,"codex_multi_agent":{"enabled":true,)~"
    R"~("max_threads":4},"model":"gpt-5"}},"configuration_keys":{"Zed":{"source":"user","issuer":"https://id.kavex.example",)~"
    R"~("subject":"sub-1","id":null,"local_handle":null},"alpha":{"source":"local","issuer":"i",)~"
    R"~("subject":"s","id":-1,"local_handle":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)~"
    R"~("codex":{"source":"user","issuer":"https://id.kavex.example","subject":"sub-1","id":null,)~"
    R"~("local_handle":null},"codex-cli":{"source":"user","issuer":"https://id.kavex.example",)~"
    R"~("subject":"sub-1","id":null,"local_handle":null}},"local_providers":{"p1":{"api_format":"",)~"
    R"~("id":"p1","revision":"r1","agent":"claude","name":"Mine","base_url":"https://api.example.com",)~"
    R"~("model":"m","masked_key":"sk-abc…wxyz","vault_handle":"local-provider-p1"},"p2":{"platform":{"line_base_url":null,)~"
    R"~("advanced":{"reasoning_effort":"high","review_model":null,"approval_policy":null,)~"
    R"~("sandbox_mode":null,"model_context_window":9223372036854775807,"model_auto_compact_token_limit":null,)~"
    R"~("claude_opus_model":null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":null},)~"
    R"~("issuer":"https://id.kavex.example","subject":"sub-1","key_id":-3,"line_id":"hk",)~"
    R"~("models":["b","a"],"notes":"","website":"https://kavex.example"},"api_format":"openai_chat",)~"
    R"~("id":"p2","revision":"r1","agent":"codex","name":"Mine","base_url":"https://api.example.com",)~"
    R"~("model":"m","masked_key":"sk-abc…wxyz","vault_handle":"local-provider-p1"}},"connection_modes":{"claude":{"mode":"direct",)~"
    R"~("default_provider":"p1","members":["p1"],"fingerprint":"","member_revisions":{},"proxy_fingerprint":"",)~"
    R"~("backup_id":"","catalog_before":null,"claude_picker_before":null},"codex":{"mode":"route",)~"
    R"~("default_provider":"p2","members":["p2","p1"],"fingerprint":"f","member_revisions":{"p1":"r1",)~"
    R"~("p2":"r1"},"proxy_fingerprint":"pf","backup_id":"b1","catalog_before":"{\"models\":[]}",)~"
    R"~("claude_picker_before":{"b":[1,2.5,"x"],"a":{"d":null,"c":true}}}},"provider_gateways":{"gw":{"id":"gw",)~"
    R"~("revision":"2","name":"Gate","profiles":{"a":"2","z":"1"}}},"pending_local_credential_cleanup":["h2",)~"
    R"~("h1","h2"],"notify":{"threshold_raw_units":1000,"enabled":false,"last_band":"low",)~"
    R"~("last_notified_at":"2025-01-02T03:04:05+08:00"},"quota_per_unit":-9223372036854775808,)~"
    R"~("close_to_tray":true,"autostart":false,"telemetry_opted_in":true,"lines_mode":"auto",)~"
    R"~("pinned_line":"hk","cli_key_id":42,"cli_key_masked":"sk-abc…wxyz","cli_key_source":"user",)~"
    R"~("cli_key_issuer":"https://id.kavex.example","cli_key_subject":"line\nfeed\ttab\u001b/\"\\é中",)~"
    R"~("disclosure_accepted":true})~";

// Pretty in declaration order: the settings text of the client-file transaction.
constexpr const char* kPretty = R"~({
  "schema_version": 7,
  "language": "zh-CN",
  "theme": "dark",
  "issuer": "https://id.kavex.example",
  "client_id": "kavex-desktop",
  "relay_base_url": "https://relay.kavex.example",
  "selection_group": "默认",
  "selection_model": null,
  "agents": {
    "claude": {
      "applied_binding": null,
      "connected": false,
      "unmanaged_after_migration": true,
      "full_access": false,
      "codex_multi_agent": null,
      "model": null
    },
    "codex": {
      "applied_binding": {
        "desktop_config": {
          "backend_url": "https://id.kavex.example/api/desktop/config",
          "schema_version": 1,
          "config_version": 9007199254740991
        },
        "codex_provider_id": "kavex",
        "credential_ref": {
          "source": "user",
          "issuer": "https://id.kavex.example",
          "subject": "sub-1",
          "id": 42,
          "local_handle": null
        },
        "claude_models": null,
        "vault_handle": "vh-1",
        "model": "gpt-5",
        "relay_base_url": "https://relay.kavex.example",
        "applied_at": "2025-01-02T03:04:05Z",
        "verified_at": null,
        "verification": "ok",
        "configuration_fingerprint": "fp"
      },
      "connected": true,
      "unmanaged_after_migration": false,
      "full_access": true,
      "codex_multi_agent": {
        "enabled": true,
        "max_threads": 4
      },
      "model": "gpt-5"
    }
  },
  "configuration_keys": {
    "Zed": {
      "source": "user",
      "issuer": "https://id.kavex.example",
      "subject": "sub-1",
      "id": null,
      "local_handle": null
    },
    "alpha": {
      "source": "local",
      "issuer": "i",
      "subject": "s",
      "id": -1,
      "local_handle": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    },
    "codex": {
      "source": "user",
      "issuer": "https://id.kavex.example",
      "subject": "sub-1",
      "id": null,
      "local_handle": null
    },
    "codex-cli": {
      "source": "user",
      "issuer": "https://id.kavex.example",
      "subject": "sub-1",
      "id": null,
      "local_handle": null
    }
  },
  "local_providers": {
    "p1": {
      "api_format": "",
      "id": "p1",
      "revision": "r1",
      "agent": "claude",
      "name": "Mine",
      "base_url": "https://api.example.com",
      "model": "m",
      "masked_key": "sk-abc…wxyz",
      "vault_handle": "local-provider-p1"
    },
    "p2": {
      "platform": {
        "line_base_url": null,
        "advanced": {
          "reasoning_effort": "high",
          "review_model": null,
          "approval_policy": null,
          "sandbox_mode": null,
          "model_context_window": 9223372036854775807,
          "model_auto_compact_token_limit": null,
          "claude_opus_model": null,
          "claude_sonnet_model": null,
          "claude_haiku_model": null,
          "claude_permission_mode": null
        },
        "issuer": "https://id.kavex.example",
        "subject": "sub-1",
        "key_id": -3,
        "line_id": "hk",
        "models": [
          "b",
          "a"
        ],
        "notes": "",
        "website": "https://kavex.example"
      },
      "api_format": "openai_chat",
      "id": "p2",
      "revision": "r1",
      "agent": "codex",
      "name": "Mine",
      "base_url": "https://api.example.com",
      "model": "m",
      "masked_key": "sk-abc…wxyz",
      "vault_handle": "local-provider-p1"
    }
  },
  "connection_modes": {
    "claude": {
      "mode": "direct",
      "default_provider": "p1",
      "members": [
        "p1"
      ],
      "fingerprint": "",
      "member_revisions": {},
      "proxy_fingerprint": "",
      "backup_id": "",
      "catalog_before": null,
      "claude_picker_before": null
    },
    "codex": {
      "mode": "route",
      "default_provider": "p2",
      "members": [
        "p2",
        "p1"
      ],
      "fingerprint": "f",
      "member_revisions": {
        "p1": "r1",
        "p2": "r1"
      },
      "proxy_fingerprint": "pf",
      "backup_id": "b1",
      "catalog_before": "{\"models\":[]}",
      "claude_picker_before": {
        "b": [
          1,
          2.5,
          "x"
        ],
        "a": {
          "d": null,
          "c": true
        }
      }
    }
  },
  "provider_gateways": {
    "gw": {
      "id": "gw",
      "revision": "2",
      "name": "Gate",
      "profiles": {
        "a": "2",
        "z": "1"
      }
    }
  },
  "pending_local_credential_cleanup": [
    "h2",
    "h1",
    "h2"
  ],
  "notify": {
    "threshold_raw_units": 1000,
    "enabled": false,
    "last_band": "low",
    "last_notified_at": "2025-01-02T03:04:05+08:00"
  },
  "quota_per_unit": -9223372036854775808,
  "close_to_tray": true,
  "autostart": false,
  "telemetry_opted_in": true,
  "lines_mode": "auto",
  "pinned_line": "hk",
  "cli_key_id": 42,
  "cli_key_masked": "sk-abc…wxyz",
  "cli_key_source": "user",
  "cli_key_issuer": "https://id.kavex.example",
  "cli_key_subject": "line\nfeed\ttab\u001b/\"\\é中",
  "disclosure_accepted": true
})~";

// settings.json: every object's members in byte order of their keys.
constexpr const char* kSettingsFile = R"~({
  "agents": {
    "claude": {
      "applied_binding": null,
      "codex_multi_agent": null,
      "connected": false,
      "full_access": false,
      "model": null,
      "unmanaged_after_migration": true
    },
    "codex": {
      "applied_binding": {
        "applied_at": "2025-01-02T03:04:05Z",
        "claude_models": null,
        "codex_provider_id": "kavex",
        "configuration_fingerprint": "fp",
        "credential_ref": {
          "id": 42,
          "issuer": "https://id.kavex.example",
          "local_handle": null,
          "source": "user",
          "subject": "sub-1"
        },
        "desktop_config": {
          "backend_url": "https://id.kavex.example/api/desktop/config",
          "config_version": 9007199254740991,
          "schema_version": 1
        },
        "model": "gpt-5",
        "relay_base_url": "https://relay.kavex.example",
        "vault_handle": "vh-1",
        "verification": "ok",
        "verified_at": null
      },
      "codex_multi_agent": {
        "enabled": true,
        "max_threads": 4
      },
      "connected": true,
      "full_access": true,
      "model": "gpt-5",
      "unmanaged_after_migration": false
    }
  },
  "autostart": false,
  "cli_key_id": 42,
  "cli_key_issuer": "https://id.kavex.example",
  "cli_key_masked": "sk-abc…wxyz",
  "cli_key_source": "user",
  "cli_key_subject": "line\nfeed\ttab\u001b/\"\\é中",
  "client_id": "kavex-desktop",
  "close_to_tray": true,
  "configuration_keys": {
    "Zed": {
      "id": null,
      "issuer": "https://id.kavex.example",
      "local_handle": null,
      "source": "user",
      "subject": "sub-1"
    },
    "alpha": {
      "id": -1,
      "issuer": "i",
      "local_handle": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "source": "local",
      "subject": "s"
    },
    "codex": {
      "id": null,
      "issuer": "https://id.kavex.example",
      "local_handle": null,
      "source": "user",
      "subject": "sub-1"
    },
    "codex-cli": {
      "id": null,
      "issuer": "https://id.kavex.example",
      "local_handle": null,
      "source": "user",
      "subject": "sub-1"
    }
  },
  "connection_modes": {
    "claude": {
      "backup_id": "",
      "catalog_before": null,
      "claude_picker_before": null,
      "default_provider": "p1",
      "fingerprint": "",
      "member_revisions": {},
      "members": [
        "p1"
      ],
      "mode": "direct",
      "proxy_fingerprint": ""
    },
    "codex": {
      "backup_id": "b1",
      "catalog_before": "{\"models\":[]}",
      "claude_picker_before": {
        "a": {
          "c": true,
          "d": null
        },
        "b": [
          1,
          2.5,
          "x"
        ]
      },
      "default_provider": "p2",
      "fingerprint": "f",
      "member_revisions": {
        "p1": "r1",
        "p2": "r1"
      },
      "members": [
        "p2",
        "p1"
      ],
      "mode": "route",
      "proxy_fingerprint": "pf"
    }
  },
  "disclosure_accepted": true,
  "issuer": "https://id.kavex.example",
  "language": "zh-CN",
  "lines_mode": "auto",
  "local_providers": {
    "p1": {
      "agent": "claude",
      "api_format": "",
      "base_url": "https://api.example.com",
      "id": "p1",
      "masked_key": "sk-abc…wxyz",
      "model": "m",
      "name": "Mine",
      "revision": "r1",
      "vault_handle": "local-provider-p1"
    },
    "p2": {
      "agent": "codex",
      "api_format": "openai_chat",
      "base_url": "https://api.example.com",
      "id": "p2",
      "masked_key": "sk-abc…wxyz",
      "model": "m",
      "name": "Mine",
      "platform": {
        "advanced": {
          "approval_policy": null,
          "claude_haiku_model": null,
          "claude_opus_model": null,
          "claude_permission_mode": null,
          "claude_sonnet_model": null,
          "model_auto_compact_token_limit": null,
          "model_context_window": 9223372036854775807,
          "reasoning_effort": "high",
          "review_model": null,
          "sandbox_mode": null
        },
        "issuer": "https://id.kavex.example",
        "key_id": -3,
        "line_base_url": null,
        "line_id": "hk",
        "models": [
          "b",
          "a"
        ],
        "notes": "",
        "subject": "sub-1",
        "website": "https://kavex.example"
      },
      "revision": "r1",
      "vault_handle": "local-provider-p1"
    }
  },
  "notify": {
    "enabled": false,
    "last_band": "low",
    "last_notified_at": "2025-01-02T03:04:05+08:00",
    "threshold_raw_units": 1000
  },
  "pending_local_credential_cleanup": [
    "h2",
    "h1",
    "h2"
  ],
  "pinned_line": "hk",
  "provider_gateways": {
    "gw": {
      "id": "gw",
      "name": "Gate",
      "profiles": {
        "a": "2",
        "z": "1"
      },
      "revision": "2"
    }
  },
  "quota_per_unit": -9223372036854775808,
  "relay_base_url": "https://relay.kavex.example",
  "schema_version": 7,
  "selection_group": "默认",
  "selection_model": null,
  "telemetry_opted_in": true,
  "theme": "dark"
})~";

}  // namespace

TEST(SettingsWriters, GoldenBytesStableAcrossWrites) {
    const Settings s = full_settings();
    EXPECT_EQ(settings_to_compact_json(s), kCompact);
    EXPECT_EQ(settings_to_pretty_json(s), kPretty);
    EXPECT_EQ(settings_file_text(s), kSettingsFile);
    // The value form printed by either text writer gives the record's own text.
    EXPECT_EQ(json::compact_text(settings_to_value(s)), kCompact);
    EXPECT_EQ(json::pretty_text(settings_to_value(s)), kPretty);

    const Settings copy = full_settings();
    EXPECT_EQ(settings_to_compact_json(copy), settings_to_compact_json(s));
    EXPECT_EQ(settings_to_pretty_json(copy), settings_to_pretty_json(s));
    EXPECT_EQ(settings_file_text(copy), settings_file_text(s));
}

TEST(SettingsWriters, EveryFormReadsBackToTheSameRecord) {
    const Settings s = full_settings();
    EXPECT_EQ(parse_settings_json(settings_to_compact_json(s)).value(), s);
    EXPECT_EQ(parse_settings_json(settings_to_pretty_json(s)).value(), s);
    EXPECT_EQ(parse_settings_json(settings_file_text(s)).value(), s);
    EXPECT_EQ(json::from_value<Settings>(settings_to_value(s)).value(), s);
    EXPECT_EQ(json::from_value<Settings>(sort_json_keys(settings_to_value(s))).value(), s);

    // The free JSON value keeps its member order through the declaration-order forms.
    auto again = parse_settings_json(settings_to_pretty_json(s)).value();
    EXPECT_EQ(json::compact_text(*again.connection_modes.at("codex").claude_picker_before),
              R"({"b":[1,2.5,"x"],"a":{"d":null,"c":true}})");
}

TEST(SettingsWriters, UnknownKeysAreNotWrittenBack) {
    auto s = parse_settings_json(R"({"schema_version":1,"language":"en","issuer":"i","client_id":"c",)"
                                 R"("relay_base_url":"r","quota_per_unit":1,"future":{"x":1},)"
                                 R"("agents":{"codex":{"connected":true,"later":[1]}}})")
                 .value();
    auto text = settings_file_text(s);
    EXPECT_EQ(text.find("future"), std::string::npos);
    EXPECT_EQ(text.find("later"), std::string::npos);
}

TEST(SettingsWriters, EmptyCollectionsAndTheFileEnd) {
    Settings s;
    s.language = "zh-CN";
    const auto text = settings_file_text(s);
    EXPECT_NE(text.find("\n  \"agents\": {},\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"pending_local_credential_cleanup\": [],\n"), std::string::npos);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
}

TEST(SettingsWriters, SortJsonKeysSortsEveryObjectAndKeepsArrays) {
    auto v = json::parse_json_value(R"({"b":{"z":1,"Z":2,"":3},"a":[{"y":1,"x":2},3],"ab":null,"a\u0000":0})").value();
    EXPECT_EQ(json::compact_text(sort_json_keys(std::move(v))),
              R"({"a":[{"x":2,"y":1},3],"a\u0000":0,"ab":null,"b":{"":3,"Z":2,"z":1}})");
    EXPECT_EQ(json::compact_text(sort_json_keys(json::Value("text"))), R"("text")");
}

TEST(SettingsWriters, CredentialRefForms) {
    CredentialRef r{"user", "https://id.kavex.example", "sub", std::nullopt, std::string()};
    EXPECT_EQ(json::to_compact(r).value(),
              R"({"source":"user","issuer":"https://id.kavex.example","subject":"sub","id":null,"local_handle":""})");
    r.local_handle.reset();
    const auto pretty = json::to_pretty(r).value();
    EXPECT_EQ(pretty, "{\n  \"source\": \"user\",\n  \"issuer\": \"https://id.kavex.example\",\n  \"subject\": \"sub\",\n"
                      "  \"id\": null,\n  \"local_handle\": null\n}");
    EXPECT_EQ(json::parse_text<CredentialRef>(pretty).value(), r);
}
