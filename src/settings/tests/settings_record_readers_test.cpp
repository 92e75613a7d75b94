// One table per settings record: what reads, what each refusal says and where,
// with the text road and the parsed-value road agreeing on the same inputs.

#include "settings/settings_records.hpp"
#include "settings/tests/record_table.hpp"

using namespace kavex::settings;
using namespace kavex::settings::testing;

// Checks how settings JSON is read into typed records, and how two rules are applied to the values
// afterwards. Each table test hands run_table the rows for one record type: an input, the expected
// result of reading it as text and, where the two roads differ, a third string for the
// parsed-value road. A successful row starts with OK and shows the record written back as JSON,
// which also pins defaults and field order. A refusal starts with ERR and pins the wording. The
// last two tests call validate_max_threads and local_provider_api_format directly on values the
// readers let through.
TEST(SettingsRecordReaders, CredentialRef) {
    // Columns count from 1, and a refused scalar is placed at its last byte. The text up to and
    // including "id": takes 46 bytes, so the 19-digit number, one above the i64 maximum, ends at
    // column 65 and the string "42" at column 50. A missing field is noticed at the closing brace,
    // and the first gap in the record's own order is named: with subject alone present, source is
    // reported and not issuer. In the duplicate row the second key ends at byte 22 and a blank
    // follows, so the report lands on column 23, just before the colon.
    run_table<CredentialRef>({
        {R"~({"source":"u","issuer":"i","subject":"s"})~",
         R"~(OK {"source":"u","issuer":"i","subject":"s","id":null,"local_handle":null})~"},
        {R"~({"subject":"s","source":"u","issuer":"i","id":null,"local_handle":null})~",
         R"~(OK {"source":"u","issuer":"i","subject":"s","id":null,"local_handle":null})~"},
        {R"~({"source":"u","issuer":"i","subject":"s","id":-5,"local_handle":"h"})~",
         R"~(OK {"source":"u","issuer":"i","subject":"s","id":-5,"local_handle":"h"})~"},
        {R"~({"source":"u","issuer":"i","subject":"s","id":9223372036854775808})~",
         R"~(ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 65)~"},
        {R"~({"source":"u","issuer":"i","subject":"s","id":"42"})~",
         R"~(ERR invalid type: string "42", expected i64 at line 1 column 50)~"},
        {R"~({"source":null,"issuer":"i","subject":"s"})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 14)~"},
        {R"~({"subject":"s"})~",
         R"~(ERR missing field `source` at line 1 column 15)~"},
        {R"~({"source":"u"})~",
         R"~(ERR missing field `issuer` at line 1 column 14)~"},
        {R"~({"Source":"u","issuer":"i","subject":"s"})~",
         R"~(ERR missing field `source` at line 1 column 41)~"},
        {R"~({"source":"u","source" :"u","issuer":"i","subject":"s"})~",
         R"~(ERR duplicate field `source` at line 1 column 23)~",
         R"~(-)~"},
        {R"~(["u","i","s"])~",
         R"~(OK {"source":"u","issuer":"i","subject":"s","id":null,"local_handle":null})~"},
        {R"~(["u","i"])~",
         R"~(ERR invalid length 2, expected struct CredentialRef with 5 elements at line 1 column 9)~"},
        {R"~(["u","i","s",1,"h",2])~",
         R"~(ERR trailing characters at line 1 column 20)~",
         R"~(ERR invalid length 6, expected fewer elements in array)~"},
        {R"~("x")~",
         R"~(ERR invalid type: string "x", expected struct CredentialRef at line 1 column 3)~"},
        {R"~(null)~",
         R"~(ERR invalid type: null, expected struct CredentialRef at line 1 column 4)~"},
    });
}

// All four names are required, and null does not stand in for a missing one; null gives "invalid
// type" while an absent key gives "missing field". The order default, opus, sonnet, haiku decides
// both the written object and the meaning of the array form. Moving a field would therefore swap
// model names in array input without any error, because all four are plain strings. The first two
// rows guard against this by reaching the same record from an object in another order and from a
// bare array.
TEST(SettingsRecordReaders, ClaudeModels) {
    // A surplus array element is refused on both roads but noticed at different moments. In
    // ["d","o","s","h","x"] the text road has its four values by byte 16 and expects the closing
    // bracket, so it stops at column 18, where the fifth element starts. The parsed-value road can
    // see the size of the whole array, so it reports length 5 and gives no position. A short array
    // is worded differently again: with three elements the length given is 3, placed at the
    // closing bracket, column 13.
    run_table<ClaudeModels>({
        {R"~({"haiku":"h","sonnet":"s","opus":"o","default":"d"})~",
         R"~(OK {"default":"d","opus":"o","sonnet":"s","haiku":"h"})~"},
        {R"~(["d","o","s","h"])~",
         R"~(OK {"default":"d","opus":"o","sonnet":"s","haiku":"h"})~"},
        {R"~({"default":"d","opus":"o","sonnet":"s","haiku":null})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 51)~"},
        {R"~({"default":"d","opus":"o","sonnet":"s"})~",
         R"~(ERR missing field `haiku` at line 1 column 39)~"},
        {R"~({"default":"d","opus":1,"sonnet":"s","haiku":"h"})~",
         R"~(ERR invalid type: integer `1`, expected a string at line 1 column 23)~"},
        {R"~(["d","o","s"])~",
         R"~(ERR invalid length 3, expected struct ClaudeModels with 4 elements at line 1 column 13)~"},
        {R"~(["d","o","s","h","x"])~",
         R"~(ERR trailing characters at line 1 column 18)~",
         R"~(ERR invalid length 5, expected fewer elements in array)~"},
        {R"~(true)~",
         R"~(ERR invalid type: boolean `true`, expected struct ClaudeModels at line 1 column 4)~"},
    });
}

// Both fields have defaults, enabled false and max_threads 8, so an empty object and an empty
// array read alike, and [true] changes the first field and leaves the 8. A default fills in for an
// absent field and not for a null one: "enabled":null is refused as a wrong type. Zero threads is
// accepted here because the reader checks the u32 range and nothing more. The rule that the count
// must be positive belongs to validate_max_threads, tested further down, so a record that reads
// well may still hold a count that gets refused later.
TEST(SettingsRecordReaders, CodexMultiAgent) {
    // The wording separates two kinds of refusal. A whole number outside 0 to 4294967295 has a
    // fitting type but a wrong value, so -1 and 4294967296 give "invalid value". 8.0 and 8e0 are
    // floating point by spelling, so they give "invalid type" though both equal 8. The number is
    // printed after conversion, which is why 8e0 shows up as 8.0. Fifteen bytes precede the value,
    // so -1 ends at column 17 and 4294967296 at column 25. In the last row the second enabled is
    // caught at the end of its key, also column 25.
    run_table<CodexMultiAgent>({
        {R"~({})~",
         R"~(OK {"enabled":false,"max_threads":8})~"},
        {R"~([])~",
         R"~(OK {"enabled":false,"max_threads":8})~"},
        {R"~([true])~",
         R"~(OK {"enabled":true,"max_threads":8})~"},
        {R"~({"max_threads":0})~",
         R"~(OK {"enabled":false,"max_threads":0})~"},
        {R"~({"max_threads":4294967295})~",
         R"~(OK {"enabled":false,"max_threads":4294967295})~"},
        {R"~([4])~",
         R"~(ERR invalid type: integer `4`, expected a boolean at line 1 column 2)~"},
        {R"~([true,2,3])~",
         R"~(ERR trailing characters at line 1 column 9)~",
         R"~(ERR invalid length 3, expected fewer elements in array)~"},
        {R"~({"max_threads":-1})~",
         R"~(ERR invalid value: integer `-1`, expected u32 at line 1 column 17)~"},
        {R"~({"max_threads":4294967296})~",
         R"~(ERR invalid value: integer `4294967296`, expected u32 at line 1 column 25)~"},
        {R"~({"max_threads":8.0})~",
         R"~(ERR invalid type: floating point `8.0`, expected u32 at line 1 column 18)~"},
        {R"~({"max_threads":8e0})~",
         R"~(ERR invalid type: floating point `8.0`, expected u32 at line 1 column 18)~"},
        {R"~({"max_threads":"8"})~",
         R"~(ERR invalid type: string "8", expected u32 at line 1 column 18)~"},
        {R"~({"enabled":null})~",
         R"~(ERR invalid type: null, expected a boolean at line 1 column 15)~"},
        {R"~({"enabled":true,"enabled":true})~",
         R"~(ERR duplicate field `enabled` at line 1 column 25)~",
         R"~(-)~"},
    });
}

// threshold_raw_units and enabled must be present, while last_band and last_notified_at read as
// null when left out, in objects and arrays alike. The threshold may be negative, as -1 shows, and
// last_notified_at is not checked as a time: "yesterday" passes unchanged, so code that needs a
// time must parse it and handle failure itself. Inside Settings the whole notify object may be
// absent, which gives 2500000 and true, but a notify object that is present gets no such help and
// must carry both required fields.
TEST(SettingsRecordReaders, NotifySettings) {
    // The empty object lacks both required fields, and the report names threshold_raw_units
    // because fields are checked in the record's order and the first gap ends the read. With
    // enabled alone present the same field is named, now at column 16, the closing brace of that
    // text. [2500000] fills slot 0 and runs out at slot 1, so the message says length 1, and the
    // column is 9: one bracket, seven digits and the closing bracket. The "4 elements" in the
    // message is the full field count, including the two that may be left out.
    run_table<NotifySettings>({
        {R"~({"threshold_raw_units":-1,"enabled":false})~",
         R"~(OK {"threshold_raw_units":-1,"enabled":false,"last_band":null,"last_notified_at":null})~"},
        {R"~([2500000,true])~",
         R"~(OK {"threshold_raw_units":2500000,"enabled":true,"last_band":null,"last_notified_at":null})~"},
        {R"~({"enabled":true,"threshold_raw_units":1,"last_band":"low","last_notified_at":"yesterday"})~",
         R"~(OK {"threshold_raw_units":1,"enabled":true,"last_band":"low","last_notified_at":"yesterday"})~"},
        {R"~({})~",
         R"~(ERR missing field `threshold_raw_units` at line 1 column 2)~"},
        {R"~({"enabled":true})~",
         R"~(ERR missing field `threshold_raw_units` at line 1 column 16)~"},
        {R"~({"threshold_raw_units":1})~",
         R"~(ERR missing field `enabled` at line 1 column 25)~"},
        {R"~({"threshold_raw_units":null,"enabled":true})~",
         R"~(ERR invalid type: null, expected i64 at line 1 column 27)~"},
        {R"~([2500000])~",
         R"~(ERR invalid length 1, expected struct NotifySettings with 4 elements at line 1 column 9)~"},
    });
}

// Only connected is required. applied_binding, codex_multi_agent and model accept null or absence,
// and both are written back as null. The two flags after connected default to false yet refuse an
// explicit null, as "full_access":null shows. Unknown keys are skipped with everything nested in
// them, and names match by exact case, so "Connected" counts as unknown and connected is then
// reported missing. A codex_multi_agent of {} becomes a real record with false and 8, so "not
// given" and "given with defaults" can still be told apart after reading.
TEST(SettingsRecordReaders, AgentState) {
    // The length in a short-array message is the index of the first slot that could not be filled,
    // not the number of elements given. For [] slot 0, applied_binding, falls back to null and
    // slot 1, connected, has no fallback, so the message says 1; [null] says 1 as well. A nested
    // refusal keeps its place in the outer text: 38 bytes lead up to the inner object and 15 more
    // to the number, so -1 ends at column 55. The repeated connected holds "x", a wrong type, yet
    // the duplicate is reported, because the key is judged before its value.
    run_table<AgentState>({
        {R"~({"connected":true})~",
         R"~(OK {"applied_binding":null,"connected":true,"unmanaged_after_migration":false,"full_access":)~"
         R"~(false,"codex_multi_agent":null,"model":null})~"},
        {R"~({"model":null,"applied_binding":null,"connected":true,"codex_multi_agent":null})~",
         R"~(OK {"applied_binding":null,"connected":true,"unmanaged_after_migration":false,"full_access":)~"
         R"~(false,"codex_multi_agent":null,"model":null})~"},
        {R"~({"connected":true,"x":{"y":[1,{"z":null}]}})~",
         R"~(OK {"applied_binding":null,"connected":true,"unmanaged_after_migration":false,"full_access":)~"
         R"~(false,"codex_multi_agent":null,"model":null})~"},
        {R"~([null,true])~",
         R"~(OK {"applied_binding":null,"connected":true,"unmanaged_after_migration":false,"full_access":)~"
         R"~(false,"codex_multi_agent":null,"model":null})~"},
        {R"~({"connected":false,"codex_multi_agent":{},"model":"gpt","full_access":true})~",
         R"~(OK {"applied_binding":null,"connected":false,"unmanaged_after_migration":false,"full_access":)~"
         R"~(true,"codex_multi_agent":{"enabled":false,"max_threads":8},"model":"gpt"})~"},
        {R"~({})~",
         R"~(ERR missing field `connected` at line 1 column 2)~"},
        {R"~({"Connected":true})~",
         R"~(ERR missing field `connected` at line 1 column 18)~"},
        {R"~({"connected":null})~",
         R"~(ERR invalid type: null, expected a boolean at line 1 column 17)~"},
        {R"~({"connected":true,"full_access":null})~",
         R"~(ERR invalid type: null, expected a boolean at line 1 column 36)~"},
        {R"~({"connected":true,"connected":"x"})~",
         R"~(ERR duplicate field `connected` at line 1 column 29)~",
         R"~(-)~"},
        {R"~([])~",
         R"~(ERR invalid length 1, expected struct AgentState with 6 elements at line 1 column 2)~"},
        {R"~([null])~",
         R"~(ERR invalid length 1, expected struct AgentState with 6 elements at line 1 column 6)~"},
        {R"~([true,true])~",
         R"~(ERR invalid type: boolean `true`, expected struct AppliedBinding at line 1 column 5)~"},
        {R"~([null,true,false,false,null,null,1])~",
         R"~(ERR trailing characters at line 1 column 34)~",
         R"~(ERR invalid length 7, expected fewer elements in array)~"},
        {R"~({"connected":true,"codex_multi_agent":{"max_threads":-1}})~",
         R"~(ERR invalid value: integer `-1`, expected u32 at line 1 column 55)~"},
        {R"~("x")~",
         R"~(ERR invalid type: string "x", expected struct AgentState at line 1 column 3)~"},
    });
}

// Unknown keys are ignored at this level, but the desktop_config object inside is strict:
// published_at there is refused with a list of the three permitted names. A new key in that inner
// object therefore makes the whole text unreadable to this reader, while a new key beside it does
// no harm. Text content is taken as given: "not a time" passes for applied_at and an empty string
// for verification. Nested records may use their array form inside an object, as claude_models
// does with ["d","o","s","h"], and are written back as objects.
TEST(SettingsRecordReaders, AppliedBinding) {
    // verified_at depends on the input shape. Left out of an object it reads as null, but an array
    // that stops before slot 8 is refused with length 8, although the optional slots before it do
    // fall back. So [] reports 2, because slots 0 and 1 become null and credential_ref is slot 2.
    // An array ending after credential_ref reports 4, because claude_models in slot 3 falls back
    // and vault_handle does not. When claude_models lacks haiku, the position is the inner closing
    // brace: 17 bytes of lead plus 39 for the object make column 56.
    run_table<AppliedBinding>({
        {R"~({"credential_ref":{"source":"u","issuer":"i","subject":"s"},"vault_handle":"v","model":)~"
         R"~("m","relay_base_url":"r","applied_at":"not a time","verification":"","configuration_fingerprint":)~"
         R"~("f"})~",
         R"~(OK {"desktop_config":null,"codex_provider_id":null,"credential_ref":{"source":"u","issuer":)~"
         R"~("i","subject":"s","id":null,"local_handle":null},"claude_models":null,"vault_handle":)~"
         R"~("v","model":"m","relay_base_url":"r","applied_at":"not a time","verified_at":null,"verification":)~"
         R"~("","configuration_fingerprint":"f"})~"},
        {R"~({"verified_at":null,"credential_ref":{"source":"u","issuer":"i","subject":"s"},"vault_handle":)~"
         R"~("v","model":"m","relay_base_url":"r","applied_at":"not a time","verification":"","configuration_fingerprint":)~"
         R"~("f"})~",
         R"~(OK {"desktop_config":null,"codex_provider_id":null,"credential_ref":{"source":"u","issuer":)~"
         R"~("i","subject":"s","id":null,"local_handle":null},"claude_models":null,"vault_handle":)~"
         R"~("v","model":"m","relay_base_url":"r","applied_at":"not a time","verified_at":null,"verification":)~"
         R"~("","configuration_fingerprint":"f"})~"},
        {R"~({"unknown":{"deep":[[{}]]},"credential_ref":{"source":"u","issuer":"i","subject":"s"},)~"
         R"~("vault_handle":"v","model":"m","relay_base_url":"r","applied_at":"not a time","verification":)~"
         R"~("","configuration_fingerprint":"f"})~",
         R"~(OK {"desktop_config":null,"codex_provider_id":null,"credential_ref":{"source":"u","issuer":)~"
         R"~("i","subject":"s","id":null,"local_handle":null},"claude_models":null,"vault_handle":)~"
         R"~("v","model":"m","relay_base_url":"r","applied_at":"not a time","verified_at":null,"verification":)~"
         R"~("","configuration_fingerprint":"f"})~"},
        {R"~([null,null,{"source":"u","issuer":"i","subject":"s"},null,"v","m","r","not a time",null,"","f"])~",
         R"~(OK {"desktop_config":null,"codex_provider_id":null,"credential_ref":{"source":"u","issuer":)~"
         R"~("i","subject":"s","id":null,"local_handle":null},"claude_models":null,"vault_handle":)~"
         R"~("v","model":"m","relay_base_url":"r","applied_at":"not a time","verified_at":null,"verification":)~"
         R"~("","configuration_fingerprint":"f"})~"},
        {R"~({"desktop_config":{"backend_url":"https://b/api/desktop/config","schema_version":1,"config_version":)~"
         R"~(7},"codex_provider_id":"kavex","claude_models":["d","o","s","h"],"verified_at":"t","credential_ref":)~"
         R"~({"source":"u","issuer":"i","subject":"s"},"vault_handle":"v","model":"m","relay_base_url":)~"
         R"~("r","applied_at":"not a time","verification":"","configuration_fingerprint":"f"})~",
         R"~(OK {"desktop_config":{"backend_url":"https://b/api/desktop/config","schema_version":1,)~"
         R"~("config_version":7},"codex_provider_id":"kavex","credential_ref":{"source":"u","issuer":)~"
         R"~("i","subject":"s","id":null,"local_handle":null},"claude_models":{"default":"d","opus":)~"
         R"~("o","sonnet":"s","haiku":"h"},"vault_handle":"v","model":"m","relay_base_url":"r","applied_at":)~"
         R"~("not a time","verified_at":"t","verification":"","configuration_fingerprint":"f"})~"},
        {R"~({})~",
         R"~(ERR missing field `credential_ref` at line 1 column 2)~"},
        {R"~({"vault_handle":"v"})~",
         R"~(ERR missing field `credential_ref` at line 1 column 20)~"},
        {R"~({"credential_ref":{"source":"u","issuer":"i","subject":"s"}})~",
         R"~(ERR missing field `vault_handle` at line 1 column 60)~"},
        {R"~({"credential_ref":{"source":"u","issuer":"i","subject":"s"},"vault_handle":"v","Model":)~"
         R"~("m","relay_base_url":"r","applied_at":"a","verification":"","configuration_fingerprint":)~"
         R"~("f"})~",
         R"~(ERR missing field `model` at line 1 column 179)~"},
        {R"~({"model":null,"credential_ref":{"source":"u","issuer":"i","subject":"s"},"vault_handle":)~"
         R"~("v","relay_base_url":"r","applied_at":"not a time","verification":"","configuration_fingerprint":)~"
         R"~("f"})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 13)~"},
        {R"~({"credential_ref":null})~",
         R"~(ERR invalid type: null, expected struct CredentialRef at line 1 column 22)~"},
        {R"~({"credential_ref":{"source":"u","issuer":"i","subject":"s"},"vault_handle":"v","model":)~"
         R"~("m","relay_base_url":"r","applied_at":"not a time","verification":"","configuration_fingerprint":)~"
         R"~("f","model":"m"})~",
         R"~(ERR duplicate field `model` at line 1 column 195)~",
         R"~(-)~"},
        {R"~({"desktop_config":null,"desktop_config":null})~",
         R"~(ERR duplicate field `desktop_config` at line 1 column 39)~",
         R"~(-)~"},
        {R"~({"claude_models":{"default":"d","opus":"o","sonnet":"s"},"credential_ref":{"source":"u",)~"
         R"~("issuer":"i","subject":"s"},"vault_handle":"v","model":"m","relay_base_url":"r","applied_at":)~"
         R"~("not a time","verification":"","configuration_fingerprint":"f"})~",
         R"~(ERR missing field `haiku` at line 1 column 56)~"},
        {R"~({"desktop_config":{"backend_url":"b","schema_version":1,"config_version":7,"published_at":)~"
         R"~("x"},"credential_ref":{"source":"u","issuer":"i","subject":"s"},"vault_handle":"v","model":)~"
         R"~("m","relay_base_url":"r","applied_at":"not a time","verification":"","configuration_fingerprint":)~"
         R"~("f"})~",
         R"~(ERR unknown field `published_at`, expected one of `backend_url`, `schema_version`, `config_version` at line 1 column 89)~"},
        {R"~({"desktop_config":{"schema_version":1,"config_version":7},"credential_ref":{"source":)~"
         R"~("u","issuer":"i","subject":"s"},"vault_handle":"v","model":"m","relay_base_url":"r","applied_at":)~"
         R"~("not a time","verification":"","configuration_fingerprint":"f"})~",
         R"~(ERR missing field `backend_url` at line 1 column 57)~"},
        {R"~([])~",
         R"~(ERR invalid length 2, expected struct AppliedBinding with 11 elements at line 1 column 2)~"},
        {R"~([null,null,{"source":"u","issuer":"i","subject":"s"}])~",
         R"~(ERR invalid length 4, expected struct AppliedBinding with 11 elements at line 1 column 53)~"},
        {R"~([null,null,{"source":"u","issuer":"i","subject":"s"},null,"v","m","r","a"])~",
         R"~(ERR invalid length 8, expected struct AppliedBinding with 11 elements at line 1 column 74)~"},
        {R"~([null,null,{"source":"u","issuer":"i","subject":"s"},null,"v","m","r","a",null,""])~",
         R"~(ERR invalid length 10, expected struct AppliedBinding with 11 elements at line 1 column 82)~"},
        {R"~([null,null,{"source":"u","issuer":"i","subject":"s"},null,"v","m","r","not a time",null,)~"
         R"~("","f","extra"])~",
         R"~(ERR trailing characters at line 1 column 96)~",
         R"~(ERR invalid length 12, expected fewer elements in array)~"},
        {R"~(3)~",
         R"~(ERR invalid type: integer `3`, expected struct AppliedBinding at line 1 column 1)~"},
    });
}

// None of the ten fields is required, so {} and [] both give a record of nulls, and an array may
// stop early: [null,"r"] reaches review_model and leaves the rest null. Text options are not
// compared with a list of known words, as "whatever" shows, and the numeric ones take zero and
// negative values. A misspelled name goes unnoticed: "Reasoning_effort", and "reasoning_effort "
// with a trailing blank, are skipped as unknown and the field stays null. Renaming a field here
// would make existing texts lose its value without an error.
TEST(SettingsRecordReaders, ProviderAdvanced) {
    // The two numeric fields are i64 and take no fraction or exponent form: 1.5 and 1e6 are both
    // refused, the latter printed as 1000000.0. 9223372036854775807 is read exactly, and one more
    // is an invalid value ending at column 43, after 24 bytes of lead and 19 digits. A null counts
    // as a first occurrence: with model_context_window null and then 1, the second key is a
    // duplicate at column 51. Seen keys must therefore be tracked apart from the values, since a
    // field that is still null proves nothing. Ten nulls fill the record, so the eleventh is
    // refused at column 52.
    run_table<ProviderAdvanced>({
        {R"~({})~",
         R"~(OK {"reasoning_effort":null,"review_model":null,"approval_policy":null,"sandbox_mode":)~"
         R"~(null,"model_context_window":null,"model_auto_compact_token_limit":null,"claude_opus_model":)~"
         R"~(null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":null})~"},
        {R"~([])~",
         R"~(OK {"reasoning_effort":null,"review_model":null,"approval_policy":null,"sandbox_mode":)~"
         R"~(null,"model_context_window":null,"model_auto_compact_token_limit":null,"claude_opus_model":)~"
         R"~(null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":null})~"},
        {R"~({"reasoning_effort":null,"Reasoning_effort":"x","reasoning_effort ":"y"})~",
         R"~(OK {"reasoning_effort":null,"review_model":null,"approval_policy":null,"sandbox_mode":)~"
         R"~(null,"model_context_window":null,"model_auto_compact_token_limit":null,"claude_opus_model":)~"
         R"~(null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":null})~"},
        {R"~({"model_context_window":-5,"model_auto_compact_token_limit":0,"reasoning_effort":"whatever"})~",
         R"~(OK {"reasoning_effort":"whatever","review_model":null,"approval_policy":null,"sandbox_mode":)~"
         R"~(null,"model_context_window":-5,"model_auto_compact_token_limit":0,"claude_opus_model":)~"
         R"~(null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":null})~"},
        {R"~({"model_context_window":9223372036854775807})~",
         R"~(OK {"reasoning_effort":null,"review_model":null,"approval_policy":null,"sandbox_mode":)~"
         R"~(null,"model_context_window":9223372036854775807,"model_auto_compact_token_limit":null,)~"
         R"~("claude_opus_model":null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":)~"
         R"~(null})~"},
        {R"~({"unknown":[{"a":[1,2]}],"claude_permission_mode":"plan"})~",
         R"~(OK {"reasoning_effort":null,"review_model":null,"approval_policy":null,"sandbox_mode":)~"
         R"~(null,"model_context_window":null,"model_auto_compact_token_limit":null,"claude_opus_model":)~"
         R"~(null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":"plan"})~"},
        {R"~([null,"r"])~",
         R"~(OK {"reasoning_effort":null,"review_model":"r","approval_policy":null,"sandbox_mode":)~"
         R"~(null,"model_context_window":null,"model_auto_compact_token_limit":null,"claude_opus_model":)~"
         R"~(null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":null})~"},
        {R"~(["e","r","a","s"])~",
         R"~(OK {"reasoning_effort":"e","review_model":"r","approval_policy":"a","sandbox_mode":"s",)~"
         R"~("model_context_window":null,"model_auto_compact_token_limit":null,"claude_opus_model":)~"
         R"~(null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":null})~"},
        {R"~({"model_context_window":1.5})~",
         R"~(ERR invalid type: floating point `1.5`, expected i64 at line 1 column 27)~"},
        {R"~({"model_context_window":1e6})~",
         R"~(ERR invalid type: floating point `1000000.0`, expected i64 at line 1 column 27)~"},
        {R"~({"model_context_window":"12"})~",
         R"~(ERR invalid type: string "12", expected i64 at line 1 column 28)~"},
        {R"~({"model_context_window":true})~",
         R"~(ERR invalid type: boolean `true`, expected i64 at line 1 column 28)~"},
        {R"~({"model_context_window":9223372036854775808})~",
         R"~(ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 43)~"},
        {R"~({"reasoning_effort":1})~",
         R"~(ERR invalid type: integer `1`, expected a string at line 1 column 21)~"},
        {R"~({"reasoning_effort":"a","reasoning_effort":"a"})~",
         R"~(ERR duplicate field `reasoning_effort` at line 1 column 42)~",
         R"~(-)~"},
        {R"~({"model_context_window":null,"model_context_window":1})~",
         R"~(ERR duplicate field `model_context_window` at line 1 column 51)~",
         R"~(-)~"},
        {R"~([null,null,null,null,null,null,null,null,null,null,null])~",
         R"~(ERR trailing characters at line 1 column 52)~",
         R"~(ERR invalid length 11, expected fewer elements in array)~"},
        {R"~("high")~",
         R"~(ERR invalid type: string "high", expected struct ProviderAdvanced at line 1 column 6)~"},
    });
}

// line_base_url, advanced and notes may be left out and come back as null, an all-null advanced
// record and an empty string. The last two refuse an explicit null, unlike line_base_url, so
// whoever writes such a text must omit them or give a real value. For advanced, {}, [] and absence
// all lead to the same record. Content is not judged: the fifth row reads with an empty issuer,
// subject, line_id, website and models and a key_id of -7, so callers that need non-empty values
// have to check for them.
TEST(SettingsRecordReaders, PlatformBinding) {
    // Slots 0 and 1 have fallbacks, so [] is reported as length 2, where issuer belongs. Seven
    // elements and eight elements both give length 8: in the first case notes in slot 7 falls back
    // to the empty string, in the second it is given, and either way website in slot 8 is lacking.
    // Only the column differs, 26 and 29, each being the closing bracket. Elements of models are
    // checked one by one, so ["a",1] is refused at the 1, column 16. 7.0 does not pass as key_id
    // even though its fraction is zero.
    run_table<PlatformBinding>({
        {R"~({"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],"website":"w"})~",
         R"~(OK {"line_base_url":null,"advanced":{"reasoning_effort":null,"review_model":null,"approval_policy":)~"
         R"~(null,"sandbox_mode":null,"model_context_window":null,"model_auto_compact_token_limit":)~"
         R"~(null,"claude_opus_model":null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":)~"
         R"~(null},"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],"notes":)~"
         R"~("","website":"w"})~"},
        {R"~({"advanced":{},"line_base_url":null,"issuer":"i","subject":"s","key_id":7,"line_id":"l",)~"
         R"~("models":["a","b"],"website":"w"})~",
         R"~(OK {"line_base_url":null,"advanced":{"reasoning_effort":null,"review_model":null,"approval_policy":)~"
         R"~(null,"sandbox_mode":null,"model_context_window":null,"model_auto_compact_token_limit":)~"
         R"~(null,"claude_opus_model":null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":)~"
         R"~(null},"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],"notes":)~"
         R"~("","website":"w"})~"},
        {R"~({"advanced":[],"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],)~"
         R"~("website":"w","extra":{"x":[null]}})~",
         R"~(OK {"line_base_url":null,"advanced":{"reasoning_effort":null,"review_model":null,"approval_policy":)~"
         R"~(null,"sandbox_mode":null,"model_context_window":null,"model_auto_compact_token_limit":)~"
         R"~(null,"claude_opus_model":null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":)~"
         R"~(null},"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],"notes":)~"
         R"~("","website":"w"})~"},
        {R"~([null,{},"i","s",7,"l",["a","b"],"","w"])~",
         R"~(OK {"line_base_url":null,"advanced":{"reasoning_effort":null,"review_model":null,"approval_policy":)~"
         R"~(null,"sandbox_mode":null,"model_context_window":null,"model_auto_compact_token_limit":)~"
         R"~(null,"claude_opus_model":null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":)~"
         R"~(null},"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],"notes":)~"
         R"~("","website":"w"})~"},
        {R"~({"key_id":-7,"models":[],"issuer":"","subject":"","line_id":"","website":"","notes":"n",)~"
         R"~("line_base_url":"https://l"})~",
         R"~(OK {"line_base_url":"https://l","advanced":{"reasoning_effort":null,"review_model":null,)~"
         R"~("approval_policy":null,"sandbox_mode":null,"model_context_window":null,"model_auto_compact_token_limit":)~"
         R"~(null,"claude_opus_model":null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":)~"
         R"~(null},"issuer":"","subject":"","key_id":-7,"line_id":"","models":[],"notes":"n","website":)~"
         R"~(""})~"},
        {R"~({"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":[]})~",
         R"~(ERR missing field `website` at line 1 column 65)~"},
        {R"~({"subject":"s","key_id":7,"line_id":"l","models":[]})~",
         R"~(ERR missing field `issuer` at line 1 column 52)~"},
        {R"~({"issuer":"i","subject":"s","key_id":7,"line_id":"l","Models":[],"website":"w"})~",
         R"~(ERR missing field `models` at line 1 column 79)~"},
        {R"~({"advanced":null,"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],)~"
         R"~("website":"w"})~",
         R"~(ERR invalid type: null, expected struct ProviderAdvanced at line 1 column 16)~"},
        {R"~({"notes":null,"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],"website":"w"})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 13)~"},
        {R"~({"models":null})~",
         R"~(ERR invalid type: null, expected a sequence at line 1 column 14)~"},
        {R"~({"models":"a"})~",
         R"~(ERR invalid type: string "a", expected a sequence at line 1 column 13)~"},
        {R"~({"models":[null]})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 15)~"},
        {R"~({"models":["a",1]})~",
         R"~(ERR invalid type: integer `1`, expected a string at line 1 column 16)~"},
        {R"~({"key_id":7.0})~",
         R"~(ERR invalid type: floating point `7.0`, expected i64 at line 1 column 13)~"},
        {R"~({"key_id":"7"})~",
         R"~(ERR invalid type: string "7", expected i64 at line 1 column 13)~"},
        {R"~({"models":[],"models":[]})~",
         R"~(ERR duplicate field `models` at line 1 column 21)~",
         R"~(-)~"},
        {R"~([])~",
         R"~(ERR invalid length 2, expected struct PlatformBinding with 9 elements at line 1 column 2)~"},
        {R"~([null,{},"i","s",7,"l",[]])~",
         R"~(ERR invalid length 8, expected struct PlatformBinding with 9 elements at line 1 column 26)~"},
        {R"~([null,{},"i","s",7,"l",[],""])~",
         R"~(ERR invalid length 8, expected struct PlatformBinding with 9 elements at line 1 column 29)~"},
        {R"~([null,null,"i","s",7,"l",[],"","w"])~",
         R"~(ERR invalid type: null, expected struct ProviderAdvanced at line 1 column 10)~"},
        {R"~([null,{},"i","s",7,"l",[],"","w",1])~",
         R"~(ERR trailing characters at line 1 column 34)~",
         R"~(ERR invalid length 10, expected fewer elements in array)~"},
        {R"~(1)~",
         R"~(ERR invalid type: integer `1`, expected struct PlatformBinding at line 1 column 1)~"},
    });
}

// mode, default_provider and members are required and the other six fields have defaults. No
// relation between fields is checked: mode "anything" and default_provider "zz" with an empty
// members list read without complaint, so consistency has to be established after reading.
// claude_picker_before holds arbitrary JSON and keeps its own key order, b before a, while
// member_revisions is written with sorted keys. Numbers inside that JSON keep their value and not
// their spelling, 2.50 becoming 2.5. A false there survives as false, so code testing for presence
// must not confuse it with null.
TEST(SettingsRecordReaders, ConnectionMode) {
    // Repeating a field of the record is an error, but repeating a key inside a map is not:
    // member_revisions gets q as "1" and later as "3", and keeps "3". catalog_before is a string
    // whose content stays unparsed, so "{}" remains two characters of text and a bare 1 is
    // refused. When member_revisions is [], the column is 20, the colon, because an array in place
    // of a map is refused before its bracket is consumed. A scalar is refused after it has been
    // consumed, as the 3 at column 26 shows.
    run_table<ConnectionMode>({
        {R"~({"mode":"route","default_provider":"p","members":["p","q"]})~",
         R"~(OK {"mode":"route","default_provider":"p","members":["p","q"],"fingerprint":"","member_revisions":)~"
         R"~({},"proxy_fingerprint":"","backup_id":"","catalog_before":null,"claude_picker_before":)~"
         R"~(null})~"},
        {R"~({"members":["p","q"],"Mode":"x","mode":"route","default_provider":"p","catalog_before":)~"
         R"~(null,"claude_picker_before":null,"other":[{"a":[]}]})~",
         R"~(OK {"mode":"route","default_provider":"p","members":["p","q"],"fingerprint":"","member_revisions":)~"
         R"~({},"proxy_fingerprint":"","backup_id":"","catalog_before":null,"claude_picker_before":)~"
         R"~(null})~"},
        {R"~(["route","p",["p","q"]])~",
         R"~(OK {"mode":"route","default_provider":"p","members":["p","q"],"fingerprint":"","member_revisions":)~"
         R"~({},"proxy_fingerprint":"","backup_id":"","catalog_before":null,"claude_picker_before":)~"
         R"~(null})~"},
        {R"~({"mode":"anything","default_provider":"zz","members":[]})~",
         R"~(OK {"mode":"anything","default_provider":"zz","members":[],"fingerprint":"","member_revisions":)~"
         R"~({},"proxy_fingerprint":"","backup_id":"","catalog_before":null,"claude_picker_before":)~"
         R"~(null})~"},
        {R"~({"mode":"route","default_provider":"p","members":["p","q"],"member_revisions":{"q":"1",)~"
         R"~("p":"2","q":"3"},"claude_picker_before":{"b":[1,{"d":null,"c":2.50}],"a":false},"catalog_before":)~"
         R"~("{}","fingerprint":"f","proxy_fingerprint":"pf","backup_id":"b1"})~",
         R"~(OK {"mode":"route","default_provider":"p","members":["p","q"],"fingerprint":"f","member_revisions":)~"
         R"~({"p":"2","q":"3"},"proxy_fingerprint":"pf","backup_id":"b1","catalog_before":"{}","claude_picker_before":)~"
         R"~({"b":[1,{"d":null,"c":2.5}],"a":false}})~"},
        {R"~({"mode":"route","default_provider":"p","members":["p","q"],"claude_picker_before":false})~",
         R"~(OK {"mode":"route","default_provider":"p","members":["p","q"],"fingerprint":"","member_revisions":)~"
         R"~({},"proxy_fingerprint":"","backup_id":"","catalog_before":null,"claude_picker_before":)~"
         R"~(false})~"},
        {R"~({})~",
         R"~(ERR missing field `mode` at line 1 column 2)~"},
        {R"~({"mode":"route"})~",
         R"~(ERR missing field `default_provider` at line 1 column 16)~"},
        {R"~({"mode":"route","default_provider":"p","members":[],"catalog_before":1})~",
         R"~(ERR invalid type: integer `1`, expected a string at line 1 column 70)~"},
        {R"~({"member_revisions":{"p":3}})~",
         R"~(ERR invalid type: integer `3`, expected a string at line 1 column 26)~"},
        {R"~({"fingerprint":null})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 19)~"},
        {R"~({"backup_id":1})~",
         R"~(ERR invalid type: integer `1`, expected a string at line 1 column 14)~"},
        {R"~({"member_revisions":[]})~",
         R"~(ERR invalid type: sequence, expected a map at line 1 column 20)~"},
        {R"~({"mode":"a","mode":"a"})~",
         R"~(ERR duplicate field `mode` at line 1 column 18)~",
         R"~(-)~"},
        {R"~(["route","p"])~",
         R"~(ERR invalid length 2, expected struct ConnectionMode with 9 elements at line 1 column 13)~"},
        {R"~(["route","p",[],"",{},"","",null,null,1])~",
         R"~(ERR trailing characters at line 1 column 39)~",
         R"~(ERR invalid length 10, expected fewer elements in array)~"},
        {R"~(null)~",
         R"~(ERR invalid type: null, expected struct ConnectionMode at line 1 column 4)~"},
    });
}

// An absent or null platform is left out when the record is written, so the output then starts
// with api_format; the other tables write null for an empty optional field. Code that inspects
// written records must therefore cope with a missing platform key. Only platform and api_format
// have fallbacks. api_format becomes an empty string, which means "not set" to
// local_provider_api_format in the last test, and an explicit null is refused. A platform that is
// given gets written in full, including the advanced record its input never mentioned.
TEST(SettingsRecordReaders, LocalProvider) {
    // Columns count bytes and not characters. The masked_key in the base_url duplicate row holds
    // an ellipsis, one character but three UTF-8 bytes, so the second base_url key ends at column
    // 148, where counting characters would give 146. "Revision":7 passes despite the number,
    // because the value of an unknown key is not matched against any type. The platform holding
    // only an issuer fails on the inner record's subject at the inner brace, column 26, and the
    // message does not say which record lacks it. Five array elements reach slot 4, agent, so name
    // in slot 5 is missing and the length is 5.
    run_table<LocalProvider>({
        {R"~({"id":"p1","revision":"r1","agent":"claude","name":"n","base_url":"https://b","model":)~"
         R"~("m","masked_key":"sk-abc…wxyz","vault_handle":"h"})~",
         R"~(OK {"api_format":"","id":"p1","revision":"r1","agent":"claude","name":"n","base_url":)~"
         R"~("https://b","model":"m","masked_key":"sk-abc…wxyz","vault_handle":"h"})~"},
        {R"~({"platform":null,"id":"p1","revision":"r1","agent":"claude","name":"n","base_url":"https:)~"
         R"~(//b","model":"m","masked_key":"sk-abc…wxyz","vault_handle":"h","Revision":7})~",
         R"~(OK {"api_format":"","id":"p1","revision":"r1","agent":"claude","name":"n","base_url":)~"
         R"~("https://b","model":"m","masked_key":"sk-abc…wxyz","vault_handle":"h"})~"},
        {R"~([null,"","p1","r1","claude","n","https://b","m","sk-abc…wxyz","h"])~",
         R"~(OK {"api_format":"","id":"p1","revision":"r1","agent":"claude","name":"n","base_url":)~"
         R"~("https://b","model":"m","masked_key":"sk-abc…wxyz","vault_handle":"h"})~"},
        {R"~({"api_format":"openai_chat","platform":{"issuer":"i","subject":"s","key_id":7,"line_id":)~"
         R"~("l","models":["a","b"],"website":"w"},"id":"p1","revision":"r1","agent":"claude","name":)~"
         R"~("n","base_url":"https://b","model":"m","masked_key":"sk-abc…wxyz","vault_handle":"h"})~",
         R"~(OK {"platform":{"line_base_url":null,"advanced":{"reasoning_effort":null,"review_model":)~"
         R"~(null,"approval_policy":null,"sandbox_mode":null,"model_context_window":null,"model_auto_compact_token_limit":)~"
         R"~(null,"claude_opus_model":null,"claude_sonnet_model":null,"claude_haiku_model":null,"claude_permission_mode":)~"
         R"~(null},"issuer":"i","subject":"s","key_id":7,"line_id":"l","models":["a","b"],"notes":)~"
         R"~("","website":"w"},"api_format":"openai_chat","id":"p1","revision":"r1","agent":"claude",)~"
         R"~("name":"n","base_url":"https://b","model":"m","masked_key":"sk-abc…wxyz","vault_handle":)~"
         R"~("h"})~"},
        {R"~({})~",
         R"~(ERR missing field `id` at line 1 column 2)~"},
        {R"~({"revision":"r","agent":"a"})~",
         R"~(ERR missing field `id` at line 1 column 28)~"},
        {R"~({"revision":1,"id":"p1","agent":"claude","name":"n","base_url":"https://b","model":"m",)~"
         R"~("masked_key":"sk-abc…wxyz","vault_handle":"h"})~",
         R"~(ERR invalid type: integer `1`, expected a string at line 1 column 13)~"},
        {R"~({"api_format":null})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 18)~"},
        {R"~({"id":"p1","revision":"r1","agent":"claude","name":"n","base_url":"https://b","model":)~"
         R"~("m","masked_key":"sk-abc…wxyz","vault_handle":"h","base_url":"https://b"})~",
         R"~(ERR duplicate field `base_url` at line 1 column 148)~",
         R"~(-)~"},
        {R"~({"platform":{"issuer":"i"}})~",
         R"~(ERR missing field `subject` at line 1 column 26)~"},
        {R"~([])~",
         R"~(ERR invalid length 2, expected struct LocalProvider with 10 elements at line 1 column 2)~"},
        {R"~([null,"","p1","r1","claude"])~",
         R"~(ERR invalid length 5, expected struct LocalProvider with 10 elements at line 1 column 28)~"},
        {R"~([null,"","p1","r1","claude","n","https://b","m","k","h",null])~",
         R"~(ERR trailing characters at line 1 column 57)~",
         R"~(ERR invalid length 11, expected fewer elements in array)~"},
        {R"~("p1")~",
         R"~(ERR invalid type: string "p1", expected struct LocalProvider at line 1 column 4)~"},
    });
}

// All four fields are required, including profiles, which may be an empty map but may not be
// absent. Its values must be strings, so a null under "a" is refused at column 21. The map is
// written in key order and a later entry replaces an earlier one: input b "2", a "1", b "3" comes
// back as a "1", b "3". That repeat is no duplicate-field error, because the keys of profiles are
// data and not fields of the record.
TEST(SettingsRecordReaders, ProviderGateway) {
    // No slot has a fallback, so [] reports length 0, in contrast to records whose leading fields
    // are optional. {"revision":2} is refused for its type and not for the missing id: a value is
    // checked as it arrives, while an absent field can be known only at the closing brace.
    // "Profiles" is skipped as unknown, so the row with it gives the same message as the row
    // without it, at column 50 instead of 36 because the brace moved. The surplus {} is refused at
    // its opening brace, column 17, without being read.
    run_table<ProviderGateway>({
        {R"~({"id":"g","revision":"1","name":"n","profiles":{}})~",
         R"~(OK {"id":"g","revision":"1","name":"n","profiles":{}})~"},
        {R"~({"profiles":{"b":"2","a":"1","b":"3"},"name":"n","revision":"1","id":"g"})~",
         R"~(OK {"id":"g","revision":"1","name":"n","profiles":{"a":"1","b":"3"}})~"},
        {R"~(["g","1","n",{"x":"y"}])~",
         R"~(OK {"id":"g","revision":"1","name":"n","profiles":{"x":"y"}})~"},
        {R"~({"id":"g","revision":"1","name":"n"})~",
         R"~(ERR missing field `profiles` at line 1 column 36)~"},
        {R"~({"id":"g","revision":"1","name":"n","Profiles":{}})~",
         R"~(ERR missing field `profiles` at line 1 column 50)~"},
        {R"~({})~",
         R"~(ERR missing field `id` at line 1 column 2)~"},
        {R"~({"revision":2})~",
         R"~(ERR invalid type: integer `2`, expected a string at line 1 column 13)~"},
        {R"~({"profiles":{"a":null}})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 21)~"},
        {R"~([])~",
         R"~(ERR invalid length 0, expected struct ProviderGateway with 4 elements at line 1 column 2)~"},
        {R"~(["g","1","n",{},{}])~",
         R"~(ERR trailing characters at line 1 column 17)~",
         R"~(ERR invalid length 5, expected fewer elements in array)~"},
        {R"~(false)~",
         R"~(ERR invalid type: boolean `false`, expected struct ProviderGateway at line 1 column 5)~"},
    });
}


// Six fields have no fallback: schema_version, language, issuer, client_id, relay_base_url and
// quota_per_unit. The other twenty-one take defaults, among them theme "light", empty maps and a
// notify record of 2500000 and true. The reader enforces types and ranges, not meaning:
// schema_version 0 and quota_per_unit -5 are read. Null is accepted for selection_group or
// pinned_line and refused for theme, lines_mode, agents and notify. A codex entry given twice
// under agents keeps the second. The array form needs sixteen elements, up to quota_per_unit in
// slot 15, so fifteen are refused and the eleven after that slot may be dropped.
TEST(SettingsRecordReaders, Settings) {
    // BAD INPUT marks texts that give no parsed value to start from. One still reads as text:
    // 1e999 exceeds the double range but sits under an unknown key, which is skipped without
    // conversion. Skipped parts must be well formed, though: {"a":[1,}]} fails at column 181.
    // Blanks may follow the record and nothing else may: the object ends at 162, so " x" fails at
    // 164 and "{}" at 163. A byte order mark fails at column 1. The second row's raw string
    // contains real line breaks and a tab, so reformatting it changes the input.
    run_table<Settings>({
        {R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000})~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":500000,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~"},
        {R"~(  {"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000} 
	
 )~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":500000,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~"},
        {R"~({"quota_per_unit":500000,"relay_base_url":"https://relay.kavex.example","client_id":"c",)~"
         R"~("issuer":"https://id.kavex.example","language":"zh-CN","schema_version":1})~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":500000,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~"},
        {R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000,"selection_group":)~"
         R"~(null,"pinned_line":null,"cli_key_id":null,"Theme":"dark","unknown":"x","unknown":null,)~"
         R"~("big":{"a":[[{"b":[1e999,"\u00e9"]}]]}})~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":500000,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~",
         R"~(BAD INPUT)~"},
        {R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000,"agents":{"codex":)~"
         R"~({"connected":false},"claude":{"connected":true},"codex":{"connected":true}}})~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{"claude":{"applied_binding":null,"connected":true,"unmanaged_after_migration":)~"
         R"~(false,"full_access":false,"codex_multi_agent":null,"model":null},"codex":{"applied_binding":)~"
         R"~(null,"connected":true,"unmanaged_after_migration":false,"full_access":false,"codex_multi_agent":)~"
         R"~(null,"model":null}},"configuration_keys":{},"local_providers":{},"connection_modes":{},)~"
         R"~("provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":500000,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~"},
        {R"~({"schema_version":0,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":1})~",
         R"~(OK {"schema_version":0,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":1,"close_to_tray":)~"
         R"~(false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":null,)~"
         R"~("cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,"cli_key_subject":)~"
         R"~(null,"disclosure_accepted":false})~"},
        {R"~({})~",
         R"~(ERR missing field `schema_version` at line 1 column 2)~"},
        {R"~({"schema_version":1})~",
         R"~(ERR missing field `language` at line 1 column 20)~"},
        {R"~({"schema_version":1,"language":"x","client_id":"c","relay_base_url":"r"})~",
         R"~(ERR missing field `issuer` at line 1 column 72)~"},
        {R"~({"schema_version":1,"theme":"dark","issuer":"i","client_id":"c","relay_base_url":"r",)~"
         R"~("lines_mode":"auto","close_to_tray":true})~",
         R"~(ERR missing field `language` at line 1 column 126)~"},
        {R"~({"theme":null,"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 13)~"},
        {R"~({"lines_mode":null,"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 18)~"},
        {R"~({"agents":null,"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000})~",
         R"~(ERR invalid type: null, expected a map at line 1 column 14)~"},
        {R"~({"pending_local_credential_cleanup":null})~",
         R"~(ERR invalid type: null, expected a sequence at line 1 column 40)~"},
        {R"~({"notify":null})~",
         R"~(ERR invalid type: null, expected struct NotifySettings at line 1 column 14)~"},
        {R"~({"notify":{},"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000})~",
         R"~(ERR missing field `threshold_raw_units` at line 1 column 12)~"},
        {R"~({"notify":{"threshold_raw_units":1},"schema_version":1,"language":"zh-CN","issuer":"https:)~"
         R"~(//id.kavex.example","client_id":"c","relay_base_url":"https://relay.kavex.example","quota_per_unit":)~"
         R"~(500000})~",
         R"~(ERR missing field `enabled` at line 1 column 35)~"},
        {R"~({"theme":"light","theme":"light","schema_version":1,"language":"zh-CN","issuer":"https:)~"
         R"~(//id.kavex.example","client_id":"c","relay_base_url":"https://relay.kavex.example","quota_per_unit":)~"
         R"~(500000})~",
         R"~(ERR duplicate field `theme` at line 1 column 24)~",
         R"~(-)~"},
        {R"~({"theme":null,"theme":"dark","schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000})~",
         R"~(ERR invalid type: null, expected a string at line 1 column 13)~",
         R"~(-)~"},
        {R"~({"pinned_line":null,"pinned_line" :"x","schema_version":1,"language":"zh-CN","issuer":)~"
         R"~("https://id.kavex.example","client_id":"c","relay_base_url":"https://relay.kavex.example",)~"
         R"~("quota_per_unit":500000})~",
         R"~(ERR duplicate field `pinned_line` at line 1 column 34)~",
         R"~(-)~"},
        {R"~({"schema_version":4294967296})~",
         R"~(ERR invalid value: integer `4294967296`, expected u32 at line 1 column 28)~"},
        {R"~({"schema_version":-1})~",
         R"~(ERR invalid value: integer `-1`, expected u32 at line 1 column 20)~"},
        {R"~({"schema_version":1.0})~",
         R"~(ERR invalid type: floating point `1.0`, expected u32 at line 1 column 21)~"},
        {R"~({"schema_version":"1"})~",
         R"~(ERR invalid type: string "1", expected u32 at line 1 column 21)~"},
        {R"~({"quota_per_unit":9223372036854775808})~",
         R"~(ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37)~"},
        {R"~({"cli_key_id":12.0})~",
         R"~(ERR invalid type: floating point `12.0`, expected i64 at line 1 column 18)~"},
        {R"~({"cli_key_id":"12"})~",
         R"~(ERR invalid type: string "12", expected i64 at line 1 column 18)~"},
        {R"~({"configuration_keys":{"codex":null}})~",
         R"~(ERR invalid type: null, expected struct CredentialRef at line 1 column 35)~"},
        {R"~({"agents":{"codex":{"connected":true,"applied_binding":{"desktop_config":{"backend_url":)~"
         R"~("b","schema_version":1,"config_version":2,"x":1}}}}})~",
         R"~(ERR unknown field `x`, expected one of `backend_url`, `schema_version`, `config_version` at line 1 column 133)~"},
        {R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000,"unknown":)~"
         R"~({"a":[1,}]}})~",
         R"~(ERR expected value at line 1 column 181)~",
         R"~(BAD INPUT)~"},
        {R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000} x)~",
         R"~(ERR trailing characters at line 1 column 164)~",
         R"~(BAD INPUT)~"},
        {R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000}{})~",
         R"~(ERR trailing characters at line 1 column 163)~",
         R"~(BAD INPUT)~"},
        {R"~()~",
         R"~(ERR EOF while parsing a value at line 1 column 0)~",
         R"~(BAD INPUT)~"},
        {R"~(null)~",
         R"~(ERR invalid type: null, expected struct Settings at line 1 column 4)~"},
        {R"~("{}")~",
         R"~(ERR invalid type: string "{}", expected struct Settings at line 1 column 4)~"},
        {R"~([1,"zh-CN"])~",
         R"~(ERR invalid length 3, expected struct Settings with 27 elements at line 1 column 11)~"},
        {R"~([1,"zh-CN","light","https://id.kavex.example","c","https://relay.kavex.example",null,)~"
         R"~(null,{},{},{},{},{},[],{"threshold_raw_units":2500000,"enabled":true}])~",
         R"~(ERR invalid length 15, expected struct Settings with 27 elements at line 1 column 155)~"},
        {R"~([1,"zh-CN","light","https://id.kavex.example","c","https://relay.kavex.example",null,)~"
         R"~(null,{},{},{},{},{},[],{"threshold_raw_units":2500000,"enabled":true},500000])~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":500000,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~"},
        {R"~([1,"zh-CN","light","https://id.kavex.example","c","https://relay.kavex.example",null,)~"
         R"~(null,{},{},{},{},{},[],{"threshold_raw_units":2500000,"enabled":true},500000,false,false,)~"
         R"~(false,"",null,null,null,null,null,null,false])~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":500000,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~"},
        {R"~([1,"zh-CN","light","https://id.kavex.example","c","https://relay.kavex.example",null,)~"
         R"~(null,{},{},{},{},{},[],{"threshold_raw_units":2500000,"enabled":true},500000,false,false,)~"
         R"~(false,"",null,null,null,null,null,null,false,true])~",
         R"~(ERR trailing characters at line 1 column 220)~",
         R"~(ERR invalid length 28, expected fewer elements in array)~"},
        {R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":9223372036854775807,)~"
         R"~("cli_key_id":-12})~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":9223372036854775807,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":-12,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~"},
        {R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":-5})~",
         R"~(OK {"schema_version":1,"language":"zh-CN","theme":"light","issuer":"https://id.kavex.example",)~"
         R"~("client_id":"c","relay_base_url":"https://relay.kavex.example","selection_group":null,)~"
         R"~("selection_model":null,"agents":{},"configuration_keys":{},"local_providers":{},"connection_modes":)~"
         R"~({},"provider_gateways":{},"pending_local_credential_cleanup":[],"notify":{"threshold_raw_units":)~"
         R"~(2500000,"enabled":true,"last_band":null,"last_notified_at":null},"quota_per_unit":-5,)~"
         R"~("close_to_tray":false,"autostart":false,"telemetry_opted_in":false,"lines_mode":"","pinned_line":)~"
         R"~(null,"cli_key_id":null,"cli_key_masked":null,"cli_key_source":null,"cli_key_issuer":null,)~"
         R"~("cli_key_subject":null,"disclosure_accepted":false})~"},
        {"\xEF\xBB\xBF" R"~({"schema_version":1,"language":"zh-CN","issuer":"https://id.kavex.example","client_id":)~"
         R"~("c","relay_base_url":"https://relay.kavex.example","quota_per_unit":500000})~",
         "ERR expected value at line 1 column 1",
         "BAD INPUT"},
    });
}

// Holds the rule that the CodexMultiAgent table leaves open: the reader accepts a max_threads of
// 0, and validate_max_threads turns it down. Keeping the two apart means that a stored zero does
// not stop the rest of the settings from being read.
TEST(SettingsRecords, MaxThreadsMustBePositiveWhereApplied) {
    // One is the lowest accepted count, and it passes with enabled false. The braces fill enabled
    // first and max_threads second, the same order as the array form of the record.
    EXPECT_TRUE(validate_max_threads(CodexMultiAgent{false, 1}).has_value());
    // Zero is the one u32 value that is not positive; a negative count cannot get this far, since
    // the reader already refuses -1 as out of range.
    auto refused = validate_max_threads(CodexMultiAgent{true, 0});
    // ASSERT and not EXPECT, because the next lines call error(), which is meaningful only on a
    // refused result. If validation wrongly succeeded, the test has to end here.
    ASSERT_FALSE(refused.has_value());
    // The code is checked apart from the text, so callers that branch on the kind of error are
    // covered even if the message is reworded.
    EXPECT_EQ(refused.error().code(), kavex::ErrorCode::CONFIG_AMBIGUOUS);
    // The message is compared in full, punctuation included. It says that the number of sub-agents
    // must be an integer greater than 0. Any change to the wording in validate_max_threads has to
    // be repeated here.
    EXPECT_EQ(refused.error().message(), "子智能体数量必须是大于 0 的整数。");
}

// Shows how an empty api_format is resolved: local_provider_api_format derives the dialect from
// agent, and a value set in the record overrides that. One provider is read once and then altered
// step by step, so each check depends on the assignments above it and the order of the lines
// matters.
TEST(SettingsRecords, ProviderDialectFollowsItsClientWhenUnset) {
    // The record comes from a full settings text, so the empty api_format is what the reader
    // really produces and not a value set by hand. The text gives the six required settings and
    // one provider without platform or api_format. Plain auto makes p a copy of its own: the parse
    // result is a temporary that ends with this statement, so a reference into its map would
    // dangle, and the assignments below need an object they can change.
    auto p = parse_settings_json(R"({"schema_version":1,"language":"en","issuer":"i","client_id":"c",)"
                                 R"("relay_base_url":"r","quota_per_unit":1,"local_providers":{"p":{"id":"p",)"
                                 R"("revision":"1","agent":"claude","name":"n","base_url":"b","model":"m",)"
                                 R"("masked_key":"k","vault_handle":"h"}}})")
                 .value()
                 .local_providers.at("p");
    // The reader leaves the field empty and does not fill in the derived dialect. "Not set" thus
    // stays visible in the record, and a later change of agent still changes the result, which the
    // next steps rely on.
    EXPECT_EQ(p.api_format, "");
    // Agent "claude" with nothing set gives "anthropic". The result is returned and p.api_format
    // stays empty, otherwise the checks after the next assignments could not follow the agent.
    EXPECT_EQ(local_provider_api_format(p), "anthropic");
    // Only agent changes from here on; api_format is still empty, so the fallback is worked out
    // anew from the current agent at each call.
    p.agent = "codex";
    // This result differs from the one for "opencode" below: "codex" gives "openai_responses" and
    // "opencode" gives "openai_chat", so the two agents must not be merged into one case.
    EXPECT_EQ(local_provider_api_format(p), "openai_responses");
    p.agent = "gemini";
    EXPECT_EQ(local_provider_api_format(p), "gemini_native");
    // The last of the four agents tried with an empty api_format. Its fallback, "openai_chat",
    // also serves as the contrast for the override that follows.
    p.agent = "opencode";
    EXPECT_EQ(local_provider_api_format(p), "openai_chat");
    // agent stays "opencode" on purpose: its fallback is "openai_chat", so an answer of
    // "anthropic" can come only from the field just set. With "claude" the two would be equal and
    // the check would prove nothing.
    p.api_format = "anthropic";
    // The explicit value is returned unchanged although it does not match the agent's own dialect,
    // so local_provider_api_format has to look at api_format before it looks at agent.
    EXPECT_EQ(local_provider_api_format(p), "anthropic");
}
