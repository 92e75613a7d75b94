// What the program's writes set in config.toml, taken back part by part.
#include <gtest/gtest.h>

#include "codex/written_parts.hpp"

namespace kavex::codex {
namespace {

// A part whose text from before the first change this release cannot read
// (a later release's record, or a damaged one) stays as it is, as one whose
// recorded text from after it cannot read does; the parts beside it go back.
TEST(WrittenParts, APartWhoseRecordCannotBeReadStaysAsItIs) {
    const json::Value unreadable(json::Object{{"__toml_item", json::Value("= [")}});
    const WrittenParts parts{{{"model"}, unreadable, json::Value("gpt-5"), 0},
                             {{"model_reasoning_effort"}, json::Value("low"), unreadable, 0},
                             {{"model_provider"}, json::Value("openai"), json::Value("kavex"), 0}};
    auto doc = toml::parse_document("model = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\nmodel_provider = \"kavex\"\n");
    ASSERT_TRUE(doc);
    take_back_parts(doc->root(), parts);
    EXPECT_EQ(doc->render(), "model = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\nmodel_provider = \"openai\"\n");
}

}  // namespace
}  // namespace kavex::codex
