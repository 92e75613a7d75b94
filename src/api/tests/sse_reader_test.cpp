// The verification event-stream reader, fed in chunks split at every place
// that matters.

#include <gtest/gtest.h>

#include "api/sse_reader.hpp"

using namespace kavex;
using namespace kavex::api;

namespace {

// Feeds the chunks and finishes; the frames as "event|data" lines, or the error.
std::string feed(std::vector<std::string> chunks, std::uint64_t limit = kVerificationStreamLimit, bool finish = true) {
    // One reader takes all the chunks, so half lines, split characters and a pending CR carry over
    // from one read to the next.
    VerificationStreamReader reader(limit);
    std::string out;
    for (const auto& c : chunks) {
        auto frames = reader.read(c);
        // An error replaces whatever was gathered, so a row expecting an error says nothing about
        // earlier frames.
        if (!frames) return frames.error().message();
        // A dash marks a frame without an event name.
        for (const auto& f : *frames) out += (f.event ? *f.event : "-") + "|" + f.data + ";";
    }
    // Only finish can tell that a frame was left incomplete, since more input might still follow
    // any read.
    if (finish) {
        auto done = reader.finish();
        if (!done) return done.error().message();
    }
    return out;
}

TEST(SseReader, Frames) {
    const std::string incomplete = "verification stream ended in an incomplete SSE frame";
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        std::string expected;
    };
    // In "crlf split" the LF opening the second chunk belongs to the CR before it and must not
    // count as a blank line. In "pending cr alone" the frame comes out of read itself, without
    // waiting for a possible LF.
    const Row rows[] = {
        {"two data lines", {"data: a\ndata: b\n\n"}, "-|a\nb;"},
        {"no space", {"data:x\n\n"}, "-|x;"},
        {"two spaces", {"data:  x\n\n"}, "-| x;"},
        {"bare data", {"data\n\n"}, "-|;"},
        {"crlf split", {"data: a\r", "\n\r\n"}, "-|a;"},
        {"cr cr", {"data: a\r\r"}, "-|a;"},
        {"named without data", {"event: ping\n\n", "data: x\n\n"}, "-|x;"},
        {"second event wins", {"event: a\nevent: b\ndata: x\n\n"}, "b|x;"},
        {"comment", {": hello\n\n"}, ""},
        {"other fields", {"id: 1\nretry: 5\nDATA: no\ndata: y\n\n"}, "-|y;"},
        {"bom first", {"\xEF\xBB\xBF", "data: a\n\n"}, "-|a;"},
        {"bom later stays", {"data: a\n\n\xEF\xBB\xBF" "data: b\n\n"}, "-|a;"},
        {"multibyte split", {"data: \xE4\xB8", "\xAD\n\n"}, "-|\xE4\xB8\xAD;"},
        {"invalid utf-8", {"data: a\n\n: \xFF\n"}, "verification stream contains invalid UTF-8"},
        {"ends after data", {"data: a\n"}, incomplete},
        {"ends after event", {"event: a\n"}, incomplete},
        {"ends inside a line", {"data: a\n\ndat"}, incomplete},
        {"pending cr alone", {"data: a\n\r"}, "-|a;"},
        {"empty", {}, ""},
    };
    for (const auto& row : rows) EXPECT_EQ(feed(row.chunks), row.expected) << row.name;
}

TEST(SseReader, BudgetIsExact) {
    // The field name, colon and space take 6 bytes and the line ends 2, hence the 8.
    std::string exact = "data: " + std::string(kVerificationStreamLimit - 8, 'x') + "\n\n";
    ASSERT_EQ(exact.size(), kVerificationStreamLimit);
    // The 3 extra characters are the dash, bar and semicolon added by feed.
    EXPECT_EQ(feed({exact.substr(0, 1000), exact.substr(1000)}).size(), kVerificationStreamLimit - 8 + 3);
    // The budget spans chunks, and even a blank line that yields no frame counts.
    EXPECT_EQ(feed({exact, "\n"}), "verification stream exceeded the size limit");
    // This input is 9 bytes against a limit of 8.
    EXPECT_EQ(feed({"data: a\n\n"}, 8), "verification stream exceeded the size limit");
}

}  // namespace
