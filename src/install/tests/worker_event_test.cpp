/*
 * Feeds JSON text to the readers of worker events, update statuses and install results, and
 * compares the compact JSON or the error text that comes back. The first three tests are tables of
 * text rows handed to expect_cases; the last two build records in C++ and check their encoded form
 * and the round trip. Many error rows name an exact column, so the bytes of an input and the
 * number in its expected error have to change together. A few rows carry a third string, a second
 * expected outcome whose wording has no position.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "install/results.hpp"
#include "install/worker_event.hpp"
#include "install/worker_protocol.hpp"
#include "support/record_cases.hpp"

using namespace kavex;
using namespace kavex::install;
using kavex::testing::RecordCase;

namespace {

// These 88 bytes count towards columns in the error rows below, so a longer version or detail here
// shifts the expected numbers. With the "update": key in front, the member takes 97 columns.
constexpr const char* kUpdate =
    R"({"status":"up_to_date","installed_version":"0.46.0","latest_version":null,"detail":"ok"})";

// The wrapper puts 19 columns before the members and closes three objects after them. The first
// closing brace ends the Ok record, and a missing member is reported at that brace.
std::string finished_ok(const std::string& members) {
    return std::string(R"({"Finished":{"Ok":{)") + members + "}}}";
}

}  // namespace

// Input may have its members in another order, unknown members, or an array in place of an object,
// but it is written back in one form: objects with a fixed member order.
TEST(WorkerEvent, ReadingCases) {
    const std::string update = std::string(R"("update":)") + kUpdate;
    // The members already stand in the order the writer uses, so this string serves both as input
    // and as expected output.
    const std::string plain = finished_ok(R"("path":"/opt/codex","version":"0.46.0","source":"npm",)" + update);
    // A null desktop reads like an absent one, the unknown "extra" is passed over with its nested
    // values, and the reversed order makes no difference: the result has to equal plain.
    const std::string with_null_desktop =
        finished_ok(update + R"(,"extra":[1,{"x":2}],"desktop":null,"source":"npm","version":"0.46.0","path":"/opt/codex")");
    // The desktop comes as an array of four values matched by position. It is written back as an
    // object, ahead of update.
    const std::string with_desktop = finished_ok(
        R"("path":"/opt/codex","version":"0.46.0","source":"npm","desktop":[true,"winget",false,false],)" + update);
    // 19 columns of wrapper and 37 of members put the closing brace of the record at column 57.
    const std::string no_update = finished_ok(R"("path":"p","version":"v","source":"s")");
    const std::string no_path = finished_ok(update + R"(,"version":"v")");
    // The repeat is caught at the second key, not at the end of the record: 19 + 97, 1 for the
    // comma and 8 for the quoted name give column 125.
    const std::string two_updates = finished_ok(update + "," + update);
    // The array ends at column 91, yet its fifth value is reported at column 190, the brace that
    // closes the record. Text after a faulty desktop therefore still counts towards the column.
    const std::string long_desktop = finished_ok(
        R"("path":"p","version":"v","source":"s","desktop":[true,"w",false,false,1],)" + update);
    const std::string short_desktop =
        finished_ok(R"("path":"p","version":"v","source":"s","desktop":[true,"w",false],)" + update);
    // The wrong type is also reported at the closing brace, 19 + 36 + 97 + 1 = 153, and not at the
    // 7 itself.
    const std::string bad_version = finished_ok(R"("path":"p","version":7,"source":"s",)" + update);

    // A Progress array needs all three values, whereas the object form may leave out total, which
    // is then written as null. An Err array may stop after two values, since params is optional,
    // but one value is too short. Params that are present but empty are dropped when the error is
    // written back.
    const RecordCase rows[] = {
        {plain.c_str(), plain.c_str()},
        {with_null_desktop.c_str(), plain.c_str()},
        {with_desktop.c_str(),
         R"({"Finished":{"Ok":{"path":"/opt/codex","version":"0.46.0","source":"npm","desktop":{"installed":true,)"
         R"("source":"winget","manual_handoff":false,"store_opened":false},"update":{"status":"up_to_date",)"
         R"("installed_version":"0.46.0","latest_version":null,"detail":"ok"}}}})"},
        {no_update.c_str(), "ERR missing field `update` at line 1 column 57"},
        {no_path.c_str(), "ERR missing field `path` at line 1 column 131"},
        {two_updates.c_str(), "ERR duplicate field `update` at line 1 column 125", "SKIP"},
        {long_desktop.c_str(), "ERR invalid length 5, expected fewer elements in array at line 1 column 190"},
        {short_desktop.c_str(),
         "ERR invalid length 3, expected struct DesktopInstallResult with 4 elements at line 1 column 182"},
        {bad_version.c_str(), "ERR invalid type: integer `7`, expected a string at line 1 column 153"},
        {R"({"Finished":{"Ok":[]}})",
         "ERR invalid type: sequence, expected struct CodexCliInstallResult at line 1 column 18"},
        {R"({"Progress":{"stage":"download","downloaded":5}})",
         R"({"Progress":{"stage":"download","downloaded":5,"total":null}})"},
        {R"({"Progress":["download",5,9]})", R"({"Progress":{"stage":"download","downloaded":5,"total":9}})"},
        {R"({"Progress":["download",5]})",
         "ERR invalid length 2, expected struct variant WorkerEvent::Progress with 3 elements at line 1 column 26"},
        {R"({"Progress":{"stage":"s","downloaded":-1}})",
         "ERR invalid value: integer `-1`, expected u64 at line 1 column 40"},
        {R"({"Started":{}})",
         "ERR unknown variant `Started`, expected one of `Progress`, `Finished`, `NodeFinished` at line 1 column 10"},
        {R"({"Progress":{"stage":"s","downloaded":1},"Finished":{}})", "ERR expected value at line 1 column 40",
         "ERR invalid value: map, expected map with a single key"},
        {R"("Finished")", "ERR invalid type: unit variant, expected newtype variant at line 1 column 10"},
        {R"("Progress")", "ERR invalid type: unit variant, expected struct variant at line 1 column 10"},
        {R"([])", "ERR expected value at line 1 column 1",
         "ERR invalid type: sequence, expected string or map"},
        {R"({"Finished":{"Maybe":1}})",
         "ERR unknown variant `Maybe`, expected `Ok` or `Err` at line 1 column 20"},
        {R"({"Finished":{"Err":{"code":"DOWNLOAD_FAILED","message":"m"}}})",
         R"({"Finished":{"Err":{"code":"DOWNLOAD_FAILED","message":"m"}}})"},
        {R"({"Finished":{"Err":["IO","m"]}})", R"({"Finished":{"Err":{"code":"IO","message":"m"}}})"},
        {R"({"Finished":{"Err":["IO","m",{"a":1}]}})",
         R"({"Finished":{"Err":{"code":"IO","message":"m","params":{"a":1}}}})"},
        {R"({"Finished":{"Err":["IO"]}})",
         "ERR invalid length 1, expected struct KavexError with 3 elements at line 1 column 25"},
        {R"({"NodeFinished":{"Ok":{"ok":true,"status":"installed","detail":"d","recheck_now":true,)"
         R"("node_path":null,"manual_handoff":false}}})",
         R"({"NodeFinished":{"Ok":{"ok":true,"status":"installed","detail":"d","recheck_now":true,)"
         R"("node_path":null,"manual_handoff":false}}})"},
        {R"({"NodeFinished":{"Err":{"code":"NODE_INSTALL_REQUIRED","message":"m","params":{}}}})",
         R"({"NodeFinished":{"Err":{"code":"NODE_INSTALL_REQUIRED","message":"m"}}})"},
    };
    kavex::testing::expect_cases<WorkerEvent>(rows);
}

// The worker's final results: the one-member wrapper and the records inside it.
TEST(WorkerEvent, ResultWrapperAndRecordRules) {
    // These members take 56 columns. After the 23 columns of the NodeFinished and Ok wrapper, a
    // record holding nothing else closes at column 80, where the missing manual_handoff is
    // reported.
    const std::string node = R"("ok":false,"status":"s","detail":"d","recheck_now":false)";
    const std::string no_path = R"({"NodeFinished":{"Ok":{)" + node + R"(,"manual_handoff":true}}})";
    const std::string no_handoff = R"({"NodeFinished":{"Ok":{)" + node + "}}}";
    const std::string lower_ok = R"({"NodeFinished":{"ok":{)" + node + R"(,"manual_handoff":true}}})";
    // Both members would be valid alone, but a result holds exactly one. The text error stands at
    // column 102, the brace that closes the Ok value, just before the comma.
    const std::string both = R"({"NodeFinished":{"Ok":{)" + node +
                             R"(,"manual_handoff":true},"Err":{"code":"IO","message":"m"}}})";
    const std::string path_twice =
        R"({"NodeFinished":{"Ok":{)" + node + R"(,"node_path":"/a","node_path":"/b","manual_handoff":true}}})";
    // Stops after the "update": key at column 66, so the strings built on it supply the update
    // object and then three closing braces.
    const std::string head = R"({"Finished":{"Ok":{"path":"p","version":"v","source":"s","update":)";
    // A missing latest_version reads as null, while a missing detail is an error even though an
    // empty one passes. The unknown "later" is skipped together with its nested array.
    const std::string no_latest =
        head + R"({"detail":"","status":"check_skipped","installed_version":"1.0.0","later":{"x":[1]}}}}})";
    // An unknown status is reported where its string ends: 66 + 18 = column 84.
    const std::string bad_status = head + R"({"status":"failed","installed_version":"1","detail":""}}}})";
    const std::string no_detail = head + R"({"status":"updated","installed_version":"1"}}}})";
    const RecordCase rows[] = {
        {no_path.c_str(), R"({"NodeFinished":{"Ok":{"ok":false,"status":"s","detail":"d","recheck_now":false,)"
                          R"("node_path":null,"manual_handoff":true}}})"},
        {no_handoff.c_str(), "ERR missing field `manual_handoff` at line 1 column 80"},
        {lower_ok.c_str(), "ERR unknown variant `ok`, expected `Ok` or `Err` at line 1 column 21"},
        {both.c_str(), "ERR expected value at line 1 column 102",
         "ERR invalid value: map, expected map with a single key"},
        {path_twice.c_str(), "ERR duplicate field `node_path` at line 1 column 108", "SKIP"},
        {R"({"NodeFinished":"Ok"})", "ERR invalid type: unit variant, expected newtype variant at line 1 column 20"},
        {R"({"NodeFinished":{"Err":"IO"}})", "ERR invalid type: string \"IO\", expected struct KavexError at line 1 column 27"},
        {no_latest.c_str(), R"({"Finished":{"Ok":{"path":"p","version":"v","source":"s","update":{"status":"check_skipped",)"
                            R"("installed_version":"1.0.0","latest_version":null,"detail":""}}}})"},
        {bad_status.c_str(), "ERR unknown variant `failed`, expected one of `up_to_date`, `newer_installed`, `updated`, "
                             "`check_skipped` at line 1 column 84"},
        {no_detail.c_str(), "ERR missing field `detail` at line 1 column 110"},
    };
    kavex::testing::expect_cases<WorkerEvent>(rows);
}

// A status may be a bare name or an object whose single member has that name and the value null.
// Both are written back as the bare name, and the match is case-sensitive, so "Updated" is
// unknown.
TEST(WorkerEvent, UpdateStatusNameOrSingleMember) {
    const RecordCase rows[] = {
        {R"("updated")", R"("updated")"},
        {R"({"updated":null})", R"("updated")"},
        {R"( {"check_skipped" : null } )", R"("check_skipped")"},
        {R"({"updated":1})", "ERR invalid type: integer `1`, expected unit at line 1 column 12"},
        {R"("Updated")",
         "ERR unknown variant `Updated`, expected one of `up_to_date`, `newer_installed`, `updated`, `check_skipped` "
         "at line 1 column 9"},
        {R"(1)", "ERR expected value at line 1 column 1", "ERR invalid type: integer `1`, expected string or map"},
        {R"()", "ERR EOF while parsing a value at line 1 column 0", "BAD INPUT"},
    };
    kavex::testing::expect_cases<CliUpdateStatus>(rows);
}

TEST(WorkerEvent, LinesReadBackAndPathsMustBeUnicode) {
    // The first inner braces fill the install part, whose path is replaced further down; the
    // second fill the update part.
    CodexCliInstallResult cli{{"/opt/codex", "0.46.0", "npm", DesktopInstallResult{true, "installer", false, false}},
                              {CliUpdateStatus::Updated, "0.46.0", "0.46.0", "updated"}};
    // The third event is a failure with a numeric parameter, so the round trip covers the Err side
    // of the wrapper as well as the Ok side.
    const WorkerEvent events[] = {
        WorkerProgress{"download", 10, std::nullopt},
        WorkerFinished{cli},
        WorkerFinished{std::unexpected(KavexError(ErrorCode::CHECKSUM_MISMATCH, "bad").with_param_u64("size", 3))},
        WorkerNodeFinished{NodeInstallResult{true, "already-installed", "d", false, "/usr/bin/node", false}},
    };
    for (const auto& e : events) {
        auto line = encode_worker_event_line(e).value();
        // The line break ends the message, so a second one inside the JSON would split one event
        // into two for a reader that works by lines.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_TRUE(line.ends_with('\n')) << line;
        EXPECT_EQ(parse_worker_event_json(line).value(), e) << line;
        // The same event also goes through a JSON value with no text in between, which has to
        // agree with the route through the line.
        EXPECT_EQ(json::from_value<WorkerEvent>(json::to_value(e).value()).value(), e) << line;
    }

    CodexCliInstallResult bad = cli;
    // The byte 0xff never occurs in UTF-8, so this path has no exact JSON string. Encoding has to
    // return an error and not a line with a replaced character.
    bad.install.path = std::filesystem::path(std::string("/opt/\xff"));
    EXPECT_EQ(encode_worker_event_line(WorkerFinished{bad}).error().message(), "path contains invalid UTF-8 characters");
    // The rule also holds for a record written on its own, outside an event, and for an optional
    // path.
    NodeInstallResult node{true, "already-installed", "d", false, std::filesystem::path(std::string("\xfe")), false};
    EXPECT_EQ(json::to_compact(node).error().message, "path contains invalid UTF-8 characters");
}

// An absent desktop is left out of the output altogether, whereas an absent latest_version is
// written as null.
TEST(InstallResults, CommandResultsLeaveOutAMissingDesktop) {
    CodexInstallResult claude{"/usr/bin/claude", "2.0.1", "existing installation", std::nullopt};
    EXPECT_EQ(json::to_compact(claude).value(),
              R"({"path":"/usr/bin/claude","version":"2.0.1","source":"existing installation"})");
    // Path, version and source appear twice in this result, at the top level and again inside cli,
    // and the desktop is absent at both levels.
    CodexSetupResult setup{"/opt/codex", "0.46.0", "npm", std::nullopt,
                           {{"/opt/codex", "0.46.0", "npm", std::nullopt},
                            {CliUpdateStatus::CheckSkipped, "0.46.0", std::nullopt, "skipped"}}};
    EXPECT_EQ(json::to_compact(setup).value(),
              R"({"path":"/opt/codex","version":"0.46.0","source":"npm","cli":{"path":"/opt/codex",)"
              R"("version":"0.46.0","source":"npm","update":{"status":"check_skipped","installed_version":"0.46.0",)"
              R"("latest_version":null,"detail":"skipped"}}})");
    kavex::testing::expect_round_trip(setup);
}
