/*
 * Keeps registered secrets and recorded error texts in one mutex-guarded store and compares them
 * only in a global GoogleTest environment's TearDown, after the last test. An error recorded
 * before its secret was registered is therefore still checked.
 */
#include "harness.hpp"

namespace kavex::api::apitest {

namespace {

struct Seen {
    std::mutex mutex;
    std::set<std::string> secrets;
    std::vector<std::string> errors;
};

Seen& seen() {
    static Seen s;
    return s;
}

// After every test has run: no error of the suite holds a secret it used.
class LeakScan : public ::testing::Environment {
public:
    void TearDown() override {
        Seen& s = seen();
        std::lock_guard lock(s.mutex);
        for (const auto& error : s.errors)
            for (const auto& secret : s.secrets)
                EXPECT_EQ(error.find(secret), std::string::npos) << "secret in error: " << error;
    }
};

const auto* const leak_scan = ::testing::AddGlobalTestEnvironment(new LeakScan);

}  // namespace

void register_secret(std::string secret) {
    // An empty string is found at position 0 of any text, so storing one would fail the scan for
    // each recorded error.
    if (secret.empty()) return;
    std::lock_guard lock(seen().mutex);
    seen().secrets.insert(std::move(secret));
}

void record_error(const KavexError& e) {
    std::lock_guard lock(seen().mutex);
    seen().errors.push_back(e.to_json_text());
}

}  // namespace kavex::api::apitest
