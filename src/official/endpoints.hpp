#pragma once
// Where the official services are: settings of this program (tests point
// them at fakes).

#include <string>

namespace kavex::official {

struct OfficialEndpoints {
    std::string github_api = "https://api.github.com";
    std::string github_web = "https://github.com";              // the GitHub web sign-in
    std::string copilot_api = "https://api.githubcopilot.com";  // the default Copilot API base
    std::string openai_auth = "https://auth.openai.com";        // the OpenAI sign-in service
    std::string chatgpt_codex = "https://chatgpt.com/backend-api/codex";
    // The public OAuth clients of the two device sign-ins (identifiers, not secrets).
    std::string openai_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
    std::string github_client_id = "Iv1.b507a08c87ecfe98";
};

}  // namespace kavex::official
