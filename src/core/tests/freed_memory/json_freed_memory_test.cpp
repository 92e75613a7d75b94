// Secret-bearing records written and read through the JSON engine leave no
// copy of a secret in memory given back to the heap. Every block freed while
// the watch is on is searched for the secrets' marker before it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "core/secret.hpp"

namespace {

// Built at run time so that the marker is found only where a secret was copied.
std::string marker() { return std::string("sk-") + "FREED" + "-" + "MARKER"; }

std::atomic<bool> g_watch{false};
std::atomic<int> g_found{0};
char g_marker[32];
std::size_t g_marker_size = 0;

}  // namespace

void* operator new(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
    if (!p) throw std::bad_alloc();
    *p = n;
    return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
    if (g_watch.load() && g_marker_size && memmem(p, *base, g_marker, g_marker_size)) ++g_found;
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using kavex::SecretString;
using Secrets = std::map<std::string, SecretString>;
namespace json = kavex::json;

class FreedMemory : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = marker();
        std::memcpy(g_marker, m.data(), m.size());
        g_marker_size = m.size();
        // Enough secrets, long enough, that every buffer grows many times; each
        // has escapes, so the reader decodes it in its scratch.
        for (int i = 0; i < 40; ++i) {
            std::string s = m + "\"\\u00e9/" + std::string(static_cast<std::size_t>(20 + 13 * i), 'x') + "\\n" + m;
            secrets_.emplace("account-" + std::to_string(i), SecretString(std::move(s)));
        }
    }
    // Runs f with the watch on; the number of freed blocks that held a secret.
    template <class F>
    int freed_with_secret(F&& f) {
        g_found = 0;
        g_watch = true;
        f();
        g_watch = false;
        return g_found.load();
    }
    Secrets secrets_;
};

TEST_F(FreedMemory, TheWatchSeesAPlainWriterLeaveSecretsBehind) {
    // The check itself works: a writer with plain buffers leaves copies as it grows.
    EXPECT_GT(freed_with_secret([&] {
                  json::TextWriter w(true);
                  json::Codec<Secrets>::write(w, secrets_);
                  SecretString text(w.take());
              }),
              0);
}

TEST_F(FreedMemory, WritersWithWipedBuffersLeaveNoSecret) {
    json::Value tree = json::Value::object();
    for (const auto& [k, v] : secrets_) tree.as_object_mut().insert_or_assign(k, json::Value(v.view()));
    for (bool pretty : {false, true}) {
        SCOPED_TRACE(pretty);
        EXPECT_EQ(freed_with_secret([&] {
                      json::TextWriter w(pretty, json::Buffers::Wiped);
                      json::Codec<Secrets>::write(w, secrets_);
                      SecretString text(w.take());
                  }),
                  0);
        // A whole value goes through the writer's other road.
        EXPECT_EQ(freed_with_secret([&] {
                      json::TextWriter w(pretty, json::Buffers::Wiped);
                      w.begin_array();
                      w.value(tree);
                      w.value(tree);
                      w.end_array();
                  }),
                  0);
    }
    EXPECT_EQ(freed_with_secret([&] {
                  auto text = json::to_compact_secret(secrets_);
                  ASSERT_TRUE(text.has_value());
              }),
              0);
}

TEST_F(FreedMemory, ReadingSecretsLeavesNoneInTheReadersBuffers) {
    auto text = json::to_compact_secret(secrets_).value();
    EXPECT_EQ(freed_with_secret([&] {
                  auto back = json::parse_text<Secrets>(text.view());
                  ASSERT_TRUE(back.has_value());
                  EXPECT_TRUE(*back == secrets_);
              }),
              0);
    // A failed read (a broken record after the secrets) wipes as well.
    std::string broken(text.view().substr(0, text.size() - 1));
    broken += ",\"late\":1}";
    EXPECT_EQ(freed_with_secret([&] { EXPECT_FALSE(json::parse_text<Secrets>(broken).has_value()); }), 0);
    kavex::wipe_string(broken);
}

}  // namespace
