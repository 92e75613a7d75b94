// The chain check's report read from its JSON text: four required strings,
// unknown members skipped, repeats, wrong types and missing members refused.
#include <gtest/gtest.h>

#include "diagnose/chain_check.hpp"

namespace kavex::diagnose {
namespace {

TEST(CertificateChain, ReadsTheReportAndRefusesWhatItCannotTrust) {
    auto read = read_chain(
        R"( {"message":"ok","later":{"a":[1,null]},"roots_pem":"R","status":"valid","intermediates_pem":""} )");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, (Chain{"valid", "", "R", "ok"}));
    EXPECT_EQ(read_chain(R"({"status":" x ","intermediates_pem":"I\n","roots_pem":"","message":""})")->status, " x ");

    struct Refusal {
        const char* text;
        const char* fault;
    } refusals[] = {
        {R"({"status":"valid","intermediates_pem":"","roots_pem":"","message":"a","message":"b"})",
         "duplicate field `message`"},
        {R"({"status":"valid","intermediates_pem":"","roots_pem":""})", "missing field `message`"},
        {R"({"status":"valid","intermediates_pem":null,"roots_pem":"","message":""})", "invalid type: null"},
        {R"({"status":1,"intermediates_pem":"","roots_pem":"","message":""})", "invalid type: integer"},
        {R"("valid")", "invalid type: string"},
        {R"({"status":"valid","intermediates_pem":"","roots_pem":"","message":""} x)", "trailing characters"},
    };
    for (const auto& r : refusals) {
        auto got = read_chain(r.text);
        ASSERT_FALSE(got) << r.text;
        EXPECT_NE(got.error().message.find(r.fault), std::string::npos) << r.text << " -> " << got.error().message;
    }
}

}  // namespace
}  // namespace kavex::diagnose
