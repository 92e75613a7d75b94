// Serves GitHub's REST API, its archive host and the public skill directory
// over HTTPS on loopback until a signal arrives (or, with
// --stop-on-stdin-eof, until stdin closes), with one repository of demo
// skills, for trying the remote skill commands by hand:
//
//   fake_skill_sites [--stop-on-stdin-eof]
//
// It prints one JSON line:
// {"github_api":ORIGIN,"github_archive":ORIGIN,"directory":ORIGIN,"repository":"acme/agent-skills","ca":PEM}

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/skill_sites.hpp"

namespace {

std::atomic<bool> stop_requested = false;
void on_signal(int) { stop_requested = true; }

std::string pem_json(const std::string& pem) {
    std::string out = "\"";
    for (char c : pem) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--stop-on-stdin-eof") {
            watch_stdin = true;
        } else {
            std::cerr << "unknown option " << argv[i] << "\n";
            return 2;
        }
    }
    using kavex::fakes::ArchiveItem;
    kavex::fakes::FakeGithub github;
    github.push("acme/agent-skills", "main",
                {ArchiveItem::file("README.md", "# Agent skills\n"),
                 ArchiveItem::file("skills/deploy/SKILL.md",
                                   "---\nname: deploy\ndescription: Ships the build to staging\n---\n\n1. Build.\n2. Ship.\n"),
                 ArchiveItem::file("skills/deploy/scripts/ship.sh", "#!/bin/sh\necho shipping\n"),
                 ArchiveItem::file("skills/review/SKILL.md", "---\nname: review\ndescription: Reviews a change\n---\nRead it.\n")});
    kavex::fakes::FakeSkillDirectory directory;
    directory.set_skills({{"deploy", "Deploy", 1200, "acme/agent-skills"},
                          {"review", "Code review", 87, "https://github.com/acme/agent-skills"}});

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << R"({"github_api":)" << kavex::fakes::json_str(github.api_origin()) << R"(,"github_archive":)"
              << kavex::fakes::json_str(github.archive_origin()) << R"(,"directory":)"
              << kavex::fakes::json_str(directory.origin()) << R"(,"repository":"acme/agent-skills","ca":)"
              << pem_json(github.pki().ca_cert_pem + directory.pki().ca_cert_pem) << "}" << std::endl;
    if (watch_stdin) std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        stop_requested = true;
    }).detach();
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
