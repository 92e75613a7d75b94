// The fake official sign-in services as a program of their own, for manual
// runs and the page tests: prints its endpoints as one JSON line
// ({"origin": ...}), then answers until it is killed or, with
// --stop-on-stdin-eof, until its standard input closes. Environment:
//   FAKE_OPENAI_CLIENT_ID, FAKE_GITHUB_CLIENT_ID  the public clients it accepts
//   FAKE_REFRESH_TOKEN   a refresh token of the identity "fake-user" (workspace "ws-fake")
//   FAKE_GITHUB_TOKEN    a GitHub token the Copilot endpoint accepts (user 4242 "fake-octocat")
//   FAKE_DEVICE_APPROVE_AFTER  N: every device flow is approved, as those
//                        identities, once it was polled N times (default 0:
//                        at its first poll); "never" leaves them pending
//   FAKE_COPILOT_API     the Copilot API address its token answers name
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/official_auth.hpp"
#include "standalone.hpp"

int main(int argc, char** argv) {
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--stop-on-stdin-eof") watch_stdin = true;
    auto env = [](const char* name, const char* fallback) {
        const char* v = std::getenv(name);
        return std::string(v && *v ? v : fallback);
    };
    kavex::fakes::FakeOfficialAuth auth(env("FAKE_OPENAI_CLIENT_ID", "fake-openai-client"),
                                        env("FAKE_GITHUB_CLIENT_ID", "Iv1.0123456789abcdef"));
    kavex::fakes::OfficialAuthKnobs knobs;
    if (const std::string after = env("FAKE_DEVICE_APPROVE_AFTER", "0"); after != "never")
        knobs.approve_after_polls = static_cast<unsigned>(std::stoul(after));
    if (const std::string api = env("FAKE_COPILOT_API", ""); !api.empty()) knobs.copilot_api = api;
    if (const char* r = std::getenv("FAKE_REFRESH_TOKEN")) auth.add_refresh_token(r, knobs.auto_identity);
    if (const char* g = std::getenv("FAKE_GITHUB_TOKEN")) auth.add_github_token(g, knobs.auto_user);
    auth.set_knobs(knobs);
    kavex::fakes::standalone::stop_on_signals();
    std::printf("{\"origin\":\"%s\"}\n", auth.origin().c_str());
    std::fflush(stdout);
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
