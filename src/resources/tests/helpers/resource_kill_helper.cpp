// One change of the resource libraries as the commands run it, killed with
// SIGKILL before the mutating file step given. Arguments: the test's root
// folder (laid out as ResourceLayout), the change, the step, and for a toggle
// the client (Claude Code when left out). The changes: "mcp-on", "mcp-off",
// "prompt-on", "prompt-off" (server "kavex-x" or prompt "p" of that client),
// and of the skill "deploy" "skill-import" (from
// mine/deploy), "skill-on", "skill-off" (in Claude Code), "skill-uninstall"
// and "skill-update" (to the archive update.tgz). A skill change counts the
// moves of whole folders as steps too. Exit 0: the change finished; 3: it
// was refused.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../../core/tests/step_faults.hpp"
#include "../resource_fixture.hpp"
#include "resources/remote_skills.hpp"
#include "resources/skill_tree.hpp"

using namespace kavex;
using namespace kavex::resources;

namespace {

template <class T>
Status done_or_error(Result<T> r) {
    if (!r) return fail(std::move(r).error());
    return {};
}

Status change_skill(const resources::test::ResourceLayout& layout, const std::string& change) {
    const SkillLibrary library = layout.skills();
    if (change == "skill-import") return done_or_error(import_skill_directory(library, layout.root / "mine" / "deploy"));
    const std::string id = skill_id_for_name("deploy");
    const std::string revision = TRY(digest_skill_tree(library.installed() / "deploy")).digest;
    if (change == "skill-on" || change == "skill-off")
        return set_skill_enabled(library, id, revision, "claude", change == "skill-on");
    if (change == "skill-uninstall") return done_or_error(uninstall_skill(library, id, revision));
    const std::string archive = resources::test::read_file(layout.root / "update.tgz").value_or("");
    const RemoteSource source{"acme/skills", "", "skills/deploy"};
    const RemoteSkillPreview preview = TRY(preview_remote_archive(source, std::string(40, 'b'), archive));
    return done_or_error(update_remote_archive(library, id, revision, source, preview.commit, preview.revision, archive));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    const resources::test::ResourceLayout layout{argv[1]};
    const std::string change = argv[2];
    const std::string client = argc == 5 ? argv[4] : "claude";
    const bool skill = change.starts_with("skill-");
    kavex::test::StepFaults faults(std::atoi(argv[3]), kavex::test::StepFaults::Action::kill, skill);
    ScopedFileOps scope(faults);
    Status done = skill                        ? change_skill(layout, change)
                  : change.starts_with("mcp-") ? set_mcp_server_enabled(layout.mcp(), "kavex-x", client, change == "mcp-on")
                                               : set_prompt_enabled(layout.prompts(), client, "p", change == "prompt-on");
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
