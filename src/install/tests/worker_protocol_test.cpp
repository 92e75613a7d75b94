/*
 * Checks the worker's command line arguments and the one-line JSON messages exchanged with it, at
 * the edges of what is accepted. Arguments are tested through a table of inputs and expected
 * errors. Messages are tested by encoding a record, comparing or measuring the line, and parsing
 * it back. The failures are told apart by code: refused arguments, a line of unacceptable shape
 * and JSON that does not fit the record each give a different one.
 */
#include "install/worker_protocol.hpp"

#include <gtest/gtest.h>

using namespace kavex;
using namespace kavex::install;

// The arguments are parent, port and nonce in that order. Numbers may have a leading plus and must
// fit 32 and 16 bits, so 4294967295 and 65535 pass and one more fails. The nonce is exactly 64 hex
// digits in either case, and a fourth argument is ignored.
TEST(WorkerProtocol, CommandLineArguments) {
    const std::string nonce(64, 'a');
    using A = std::vector<std::string>;
    struct Case {
        A args;
        std::string error;  // empty: accepted
    } cases[] = {
        {{"123", "+8080", nonce}, ""},
        {{"4294967295", "65535", std::string(64, 'F'), "ignored"}, ""},
        {{"4294967296", "1", nonce}, "Invalid installer parent"},
        {{"", "1", nonce}, "Invalid installer parent"},
        {{"+", "1", nonce}, "Invalid installer parent"},
        {{"-1", "1", nonce}, "Invalid installer parent"},
        {{}, "Invalid installer parent"},
        {{"1", "65536", nonce}, "Invalid installer port"},
        {{"1", "-1", nonce}, "Invalid installer port"},
        {{"1"}, "Invalid installer port"},
        {{"1", "2", std::string(63, 'a')}, "Invalid installer nonce"},
        {{"1", "2", std::string(65, 'a')}, "Invalid installer nonce"},
        {{"1", "2", std::string(63, 'a') + "g"}, "Invalid installer nonce"},
        {{"x", "99999", "short"}, "Invalid installer parent"},  // checked in order
    };
    for (const auto& c : cases) {
        auto r = parse_worker_args(c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            // Stops the test here if the arguments were accepted, because the lines below read
            // error(), which needs a failed result.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), ErrorCode::INSTALL_PERMISSION_REQUIRED);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // The accepted rows only show that parsing succeeds; this checks the numbers, with "+8080"
    // read as 8080.
    auto ok = parse_worker_args(std::vector<std::string>{"123", "+8080", nonce});
    EXPECT_EQ(ok->parent, 123u);
    EXPECT_EQ(ok->port, 8080);
}

TEST(WorkerProtocol, LineSizesAtTheirEdges) {
    // {"Progress":{"stage":"...","downloaded":0,"total":null}} around a stage of n bytes.
    const std::size_t overhead = std::string(R"({"Progress":{"stage":"","downloaded":0,"total":null}})").size();
    // The fixed text takes 53 bytes, so a 65,535-byte JSON needs a stage of 65,482. The letter s
    // needs no escape, so each one adds exactly one byte.
    auto line_of = [&](std::size_t json_size) {
        return encode_worker_event_line(WorkerProgress{std::string(json_size - overhead, 's'), 0, std::nullopt});
    };
    // The limit of 65,536 counts the line break: 65,535 bytes of JSON still fit, and one byte more
    // is refused when encoding.
    auto largest = line_of(65'535);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 65'536u);
    EXPECT_TRUE(check_line(*largest));
    EXPECT_TRUE(parse_worker_event_json(*largest));
    auto too_large = line_of(65'536);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().code(), ErrorCode::INTERNAL);
    EXPECT_EQ(too_large.error().message(), "Installer message is too large");

    // The short inputs fail too: an empty line, and complete JSON with no line break after it.
    for (const std::string& bad : {std::string(), std::string("{}"), std::string(65'537, ' ')}) {
        auto r = check_line(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::DOWNLOAD_FAILED);
        EXPECT_EQ(r.error().message(), kInvalidMessage);
    }
}

TEST(WorkerProtocol, MessagesReadBackAndWrongOnesNameTheirFault) {
    Hello hello{"ab" + std::string(62, '0'), "/home/u", true};
    auto line = encode_hello_line(hello);
    ASSERT_TRUE(line);
    // A raw string cannot hold an escape, so the line break is a separate literal joined to it.
    EXPECT_EQ(*line, R"({"nonce":")" + hello.nonce + R"(","home":"/home/u","elevated":true})" "\n");
    EXPECT_EQ(parse_hello_json(*line).value(), hello);
    // Leading space, another member order and an unknown nested member do not change the record
    // that is read.
    EXPECT_EQ(parse_hello_json(R"( {"elevated":true,"build":{"n":[1]},"home":"/home/u","nonce":")" + hello.nonce + "\"}\n")
                  .value(),
              hello);
    EXPECT_EQ(encode_hello_line(Hello{"n", "/home/\xff", true}).error().message(),
              "path contains invalid UTF-8 characters");

    InstallRequest request;
    request.pinned = "0.153.4";
    request.path = WindowsOsString::from_utf8("C:\\");
    request.codex_home = "/home/u/.codex";
    auto request_line = encode_install_request_line(request);
    ASSERT_TRUE(request_line);
    // The Windows path travels as a list of code units, not as text: C, colon and backslash are
    // 67, 58 and 92.
    EXPECT_NE(request_line->find(R"("path":{"Windows":[67,58,92]})"), std::string::npos);
    EXPECT_EQ(decode_install_request_line(*request_line).value(), request);

    // In order: a wrong type, an array, text after the object, a missing member, a repeated
    // member, and a string in place of a boolean.
    for (const char* wrong : {"{\"nonce\":1}\n", "[]\n", "{} x\n", "{\"nonce\":\"a\",\"home\":\"h\"}\n",
                              "{\"nonce\":\"a\",\"nonce\":\"a\",\"home\":\"h\",\"elevated\":true}\n",
                              "{\"nonce\":\"a\",\"home\":\"h\",\"elevated\":\"true\"}\n"}) {
        auto r = parse_hello_json(wrong);
        ASSERT_FALSE(r) << wrong;
        EXPECT_EQ(r.error().code(), ErrorCode::INTERNAL);
        EXPECT_FALSE(r.error().message().empty());
    }
    auto unknown = parse_worker_event_json("{\"Started\":{}}\n");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), ErrorCode::INTERNAL);
    auto progress = parse_worker_event_json(R"({"Progress":{"stage":"download","downloaded":5,"total":null}})" "\n");
    ASSERT_TRUE(progress);
    // A null total reads as no value, not as zero.
    EXPECT_EQ(std::get<WorkerProgress>(*progress).total, std::nullopt);
}
