/*
 * Holds the outline of a request body against what the JSON says, and the text edits made from
 * that outline against the same edits on a built value. Each editable row is edited as text, in
 * place and as a value for every pairing of model and usage option, and the in-place edit must
 * undo to the exact starting bytes. The other tests pin which bodies get no outline and which
 * fault is then given.
 */
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "proxy/request_body.hpp"

using namespace kavex;
using namespace kavex::proxy;

namespace {

// The same edits made on the built body, as the proxy makes them when it
// cannot edit the text.
json::Value edited_value(std::string_view body, std::optional<std::string_view> model, bool include_usage) {
    // The parse result is dereferenced unchecked, so the body must be a valid JSON object; the
    // test gets here only after the outline succeeded.
    auto v = *json::parse_json_value(body);
    if (model) v.as_object_mut().insert_or_assign("model", json::Value(std::string(*model)));
    if (include_usage) v.as_object_mut().insert_or_assign("stream_options", json::Object{{"include_usage", true}});
    return v;
}

}  // namespace

TEST(RequestBody, OutlineReadsWhatRoutingNeedsAndTextEditsMatchValueEdits) {
    struct Row {
        std::string body;
        std::string model;
        bool stream;
        bool editable;
    };
    const Row rows[] = {
        {R"({"model":"x","messages":[{"role":"user","content":"hi"}]})", "x", false, true},
        {"{}", "", false, true},
        {R"( { "messages" : [ ] , "stream" : true , "model" : 5 } )", "", true, true},
        {R"({"stream_options":{"include_usage":false},"stream":true,"model":"a\"b","n":[1,{"k":null}]})", "a\"b",
         true, true},
        {R"({"stream":"yes","model":null,"stream_options":[]})", "", false, true},
        {R"({"model":"x","messages":[],"model":"y"})", "y", false, false},
        {R"({"mod\u0065l":"x","stream":false,"str\u0065am":true})", "x", true, false},
        {"{\"model\":\"\xe4\xbd\xa0\xe5\xa5\xbd\",\"stream\":false}", "\xe4\xbd\xa0\xe5\xa5\xbd", false, true},
    };
    for (const auto& r : rows) {
        auto o = outline_request_body(r.body);
        ASSERT_TRUE(o) << r.body;
        EXPECT_EQ(o->model, r.model) << r.body;
        EXPECT_EQ(o->stream, r.stream) << r.body;
        EXPECT_EQ(o->editable, r.editable) << r.body;
        if (!o->editable) continue;
        // The replacement model holds a quote, so the text edit has to write it as `m\"1` for the
        // result to parse.
        for (std::optional<std::string_view> model : {std::optional<std::string_view>(), std::optional<std::string_view>("m\"1")})
            for (bool usage : {false, true}) {
                const std::string text = edit_request_body(r.body, *o, model, usage);
                auto sent = json::parse_json_value(text);
                ASSERT_TRUE(sent) << text;
                EXPECT_EQ(*sent, edited_value(r.body, model, usage)) << text;
                // The same made where the body stands, and undone again.
                std::string in_place = r.body;
                const BodyEdits edits = edit_request_body_in_place(in_place, *o, model, usage);
                EXPECT_EQ(in_place, text);
                EXPECT_EQ(restore_request_body(in_place, edits), r.body) << text;
            }
    }
}

TEST(RequestBody, OutlineRefusesWhatIsNotOneJsonObject) {
    for (std::string_view bad : {"", "[]", R"("x")", "null", R"({"a":1,})", R"({"a":1} x)", "{\"a\":\"\xff\"}",
                                 R"({"a":tru})", R"({"model":"x")", R"({"a":[1,2})", R"({"a":"\q"})"})
        EXPECT_FALSE(outline_request_body(bad)) << bad;
}

TEST(RequestBody, ABodyNestedTooDeepToBuildSaysSo) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Row {
        std::string body;
        bool outlines;
        // Compared only when no outline comes back; in the rows that outline it is a filler.
        BodyFault fault;
    } rows[] = {
        // Outlined without building: forwarded as it stands.
        {R"({"a":)" + nested(200) + "}", true, BodyFault::NotObject},
        // A repeated key needs the built value, which cannot be that deep.
        {R"({"a":1,"a":)" + nested(200) + "}", false, BodyFault::TooDeep},
        {R"({"a":1,"a":)" + nested(126) + "}", true, BodyFault::NotObject},
        {nested(200), false, BodyFault::NotObject},
        {R"({"a":1,"a":[}")", false, BodyFault::NotObject},
    };
    for (const auto& r : rows) {
        // Starts as TooDeep, so a row that expects NotObject also shows that the call wrote the
        // fault.
        BodyFault fault = BodyFault::TooDeep;
        auto o = outline_request_body(r.body, &fault);
        EXPECT_EQ(o.has_value(), r.outlines) << r.body.substr(0, 20);
        if (!o) {
            EXPECT_EQ(fault, r.fault) << r.body.substr(0, 20);
        }
    }
    EXPECT_EQ(build_fault(json::parse_json_value(nested(200)).error()), BodyFault::TooDeep);
    // An array cut short is reported as NotObject too: that fault covers broken JSON as well as
    // JSON of another kind.
    EXPECT_EQ(build_fault(json::parse_json_value("[1,").error()), BodyFault::NotObject);
    EXPECT_NE(body_fault_message(BodyFault::TooDeep), body_fault_message(BodyFault::NotObject));
}
