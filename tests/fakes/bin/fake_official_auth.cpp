// The fake official token endpoints as a program of their own: prints the
// origin, accepts FAKE_REFRESH_TOKEN (identity "fake-user") and
// FAKE_GITHUB_TOKEN, then answers until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fakes/official_auth.hpp"

int main() {
    const char* client = std::getenv("FAKE_OPENAI_CLIENT_ID");
    kavex::fakes::FakeOfficialAuth auth(client ? client : "fake-openai-client");
    if (const char* r = std::getenv("FAKE_REFRESH_TOKEN")) auth.add_refresh_token(r, {"fake-user", "ws-fake", "fake@example.com"});
    if (const char* g = std::getenv("FAKE_GITHUB_TOKEN")) auth.add_github_token(g);
    std::printf("%s\n", auth.origin().c_str());
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
