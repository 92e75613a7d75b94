// Serves GitHub's REST API, its archive host and the public skill directory
// over HTTPS on loopback until a signal arrives (or, with
// --stop-on-stdin-eof, until stdin closes), with one repository of demo
// skills (deploy, review and 24 "deploy-step-N", so that a search for deploy
// has two pages), and two repositories whose skills cannot be installed:
// acme/damaged, whose archive arrives cut short, and acme/latin1, whose
// skills/notes/SKILL.md is not UTF-8; and two whose commit requests get no
// answer: acme/silent, where the connection closes without a byte, and
// acme/slow, where it stays open and silent. For trying the remote skill
// commands by hand and for the page tests:
//
//   fake_skill_sites [--stop-on-stdin-eof]
//
// It prints one JSON line:
// {"github_api":ORIGIN,"github_archive":ORIGIN,"directory":ORIGIN,"repository":"acme/agent-skills","ca":PEM,
//  "github_ca":PEM}
// where "ca" is trusted by every host and "github_ca" by GitHub's alone (the
// directory's certificate then does not verify).

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/skill_sites.hpp"
#include "standalone.hpp"

using kavex::fakes::standalone::pem_json;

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
    kavex::fakes::RepositoryTree tree{
        ArchiveItem::file("README.md", "# Agent skills\n"),
        ArchiveItem::file("skills/deploy/SKILL.md",
                          "---\nname: deploy\ndescription: Ships the build to staging\n---\n\n1. Build.\n2. Ship.\n"),
        ArchiveItem::file("skills/deploy/scripts/ship.sh", "#!/bin/sh\necho shipping\n"),
        ArchiveItem::file("skills/review/SKILL.md", "---\nname: review\ndescription: Reviews a change\n---\nRead it.\n")};
    std::vector<kavex::fakes::DirectorySkill> listed{{"deploy", "Deploy", 1200, "acme/agent-skills"},
                                                     {"review", "Code review", 87, "https://github.com/acme/agent-skills"}};
    for (int i = 1; i <= 24; ++i) {
        const std::string id = "deploy-step-" + std::to_string(i);
        tree.push_back(ArchiveItem::file("skills/" + id + "/SKILL.md",
                                         "---\nname: " + id + "\ndescription: Deploy step " + std::to_string(i) + "\n---\n"));
        listed.push_back({id, "Deploy step " + std::to_string(i), static_cast<std::uint64_t>(100 - i), "acme/agent-skills"});
    }
    github.push("acme/agent-skills", "main", tree);
    const kavex::fakes::RepositoryTree notes{ArchiveItem::file("skills/notes/SKILL.md", "---\nname: notes\n---\n" + std::string(4096, 'n'))};
    const std::string damaged = github.push("acme/damaged", "main", notes);
    const std::string whole = kavex::fakes::build_tar_gz({ArchiveItem::dir("damaged-main/"),
                                                          ArchiveItem::file("damaged-main/skills/notes/SKILL.md", notes[0].data)});
    github.serve_archive(damaged, whole.substr(0, whole.size() / 2));
    github.push("acme/latin1", "main", {ArchiveItem::file("skills/notes/SKILL.md", "---\nname: Caf\xe9\n---\n")});
    github.answer_commits("acme/silent", kavex::fakes::Reply::hanging_up());
    github.answer_commits("acme/slow", kavex::fakes::Reply::hanging());
    kavex::fakes::FakeSkillDirectory directory;
    directory.set_skills(std::move(listed));

    std::cout << R"({"github_api":)" << kavex::fakes::json_str(github.api_origin()) << R"(,"github_archive":)"
              << kavex::fakes::json_str(github.archive_origin()) << R"(,"directory":)"
              << kavex::fakes::json_str(directory.origin()) << R"(,"repository":"acme/agent-skills","ca":)"
              << pem_json(github.pki().ca_cert_pem + directory.pki().ca_cert_pem) << R"(,"github_ca":)"
              << pem_json(github.pki().ca_cert_pem) << "}" << std::endl;
    kavex::fakes::standalone::serve_until_stopped(watch_stdin);
    return 0;
}
