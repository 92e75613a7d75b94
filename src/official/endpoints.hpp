#pragma once
// Where the official services are: settings of this program (tests point
// them at fakes).

#include <string>

namespace kavex::official {

struct OfficialEndpoints {
    std::string github_api = "https://api.github.com";
    std::string copilot_api = "https://api.githubcopilot.com";  // the default Copilot API base
    std::string openai_auth = "https://auth.openai.com";
    std::string chatgpt_codex = "https://chatgpt.com/backend-api/codex";
    // The public OAuth client of the OpenAI device sign-in (an identifier, not a secret).
    std::string openai_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
};

}  // namespace kavex::official
