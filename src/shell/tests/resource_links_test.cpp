/*
 * Exercises the queue of import links from the text that arrives to the announcement in the
 * window. Links pass through accept, which checks and normalises them, wait in arrival order, are
 * read with peek and leave through dismiss. The later tests drive the same queue through
 * accept_resource_link and a second start on a fake host, then compare the scheme with the desktop
 * entry template, which is read relative to the source folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"
#include "shell/resource_links.hpp"
#include "shell/setup.hpp"

namespace json = kavex::json;
using namespace kavex::shell;

TEST(ResourceLinks, AcceptedFormTable) {
    struct Case {
        const char* text;
        const char* stored;  // null: refused
    };
    // Only the scheme is matched without regard to case, and it is stored in lower case. Host and
    // path must match exactly, so "V1", a trailing slash, a port, user information or a fragment
    // each lead to refusal.
    const Case cases[] = {
        {"kavexdesktop://v1/import?data=abc", "kavexdesktop://v1/import?data=abc"},
        {"kavexdesktop://v1/import", "kavexdesktop://v1/import"},
        {"KAVEXDESKTOP://v1/import?x=1", "kavexdesktop://v1/import?x=1"},
        {"kavexdesktop://V1/import", nullptr},
        {"kavexdesktop://v1/import/", nullptr},
        {"kavexdesktop://v1:8080/import", nullptr},
        {"kavexdesktop://user@v1/import", nullptr},
        {"kavexdesktop://user:pw@v1/import", nullptr},
        {"kavexdesktop://v1/import#frag", nullptr},
        {"kavexdesktop://v2/import", nullptr},
        {"https://v1/import", nullptr},
        {"not a url", nullptr},
        {"/home/user/file.txt", nullptr},
    };
    for (const auto& c : cases) {
        // A new queue for each row, so that the first accepted link gets id 1.
        ResourceLinks links;
        EXPECT_EQ(links.accept(c.text), c.stored != nullptr) << c.text;
        auto first = links.peek();
        if (c.stored) {
            ASSERT_TRUE(first) << c.text;
            EXPECT_EQ(first->url, c.stored);
            EXPECT_EQ(first->id, 1u);
        } else {
            EXPECT_FALSE(first) << c.text;
        }
    }
}

TEST(ResourceLinks, IdsDuplicatesAndDismissalInArrivalOrder) {
    ResourceLinks links;
    EXPECT_FALSE(links.peek());
    ASSERT_TRUE(links.accept("kavexdesktop://v1/import?data=abc"));
    EXPECT_FALSE(links.accept("kavexdesktop://v1/import?data=abc"));  // the same link already waits
    ASSERT_TRUE(links.accept("kavexdesktop://v1/import?data=def"));
    links.dismiss(2);  // not the oldest: nothing happens
    EXPECT_EQ(links.peek()->id, 1u);
    links.dismiss(1);
    EXPECT_EQ(links.peek()->id, 2u);
    // Duplicates are looked for among waiting links only. Ids are not reused: the first "abc" had
    // 1, "def" has 2, and the same "abc" text returns as 3.
    ASSERT_TRUE(links.accept("kavexdesktop://v1/import?data=abc"));  // no longer waiting: queued again, new id
    links.dismiss(2);
    EXPECT_EQ(*links.peek(), (PendingResourceLink{3, "kavexdesktop://v1/import?data=abc"}));
}

TEST(ResourceLinks, LimitsOfCountAndSize) {
    ResourceLinks links;
    // Eight links may wait. The ninth is refused until dismissing id 1 frees a place.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(links.accept("kavexdesktop://v1/import?n=" + std::to_string(i)));
    EXPECT_FALSE(links.accept("kavexdesktop://v1/import?n=8"));
    links.dismiss(1);
    EXPECT_TRUE(links.accept("kavexdesktop://v1/import?n=8"));

    const std::string prefix = "kavexdesktop://v1/import?d=";
    // Fills the link up to exactly kMaxResourceLinkBytes, prefix included, so that one more "a" is
    // over the limit.
    const std::string largest = prefix + std::string(kMaxResourceLinkBytes - prefix.size(), 'a');
    ResourceLinks empty;
    EXPECT_FALSE(empty.accept(largest + "a"));
    EXPECT_TRUE(empty.accept(largest));
    ResourceLinks one_waiting;
    ASSERT_TRUE(one_waiting.accept("kavexdesktop://v1/import"));
    // The byte limit covers the waiting links together: a link that fits an empty queue is refused
    // once another one waits.
    EXPECT_FALSE(one_waiting.accept(largest));
}

TEST(ResourceLinks, AnAcceptedLinkBringsTheWindowForwardAndAnnouncesIt) {
    FakeHost host(HostCallbacks{});
    AppHandle app{&host, {}};
    ResourceLinks links;
    accept_resource_link(links, app, "kavexdesktop://v1/x");  // refused: nothing happens
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(host.window_state().visible);

    // A later start: every argument but the program path is offered, and the window comes back.
    handle_second_instance(host, {"/opt/kavex/kavex", "/opt/kavex/kavex", "kavexdesktop://v1/import?a=1"},
                           [&](std::string_view text) { accept_resource_link(links, app, text); });
    EXPECT_TRUE(host.window_state().visible);
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].event, kResourceImportEvent);
    EXPECT_TRUE(host.events()[0].payload.is_null());
    EXPECT_EQ(links.peek()->url, "kavexdesktop://v1/import?a=1");
}

TEST(ResourceLinks, TheDesktopEntryHandsTheSchemeToTheProgram) {
    std::ifstream in("deploy/linux/kavex-desktop.desktop.in");
    ASSERT_TRUE(in) << "run from the source folder";
    std::stringstream text;
    text << in.rdbuf();
    // The scheme is still a placeholder in the template, and %u must end its line after a closing
    // quote.
    EXPECT_NE(text.str().find("MimeType=x-scheme-handler/@KAVEX_LINK_SCHEME@;"), std::string::npos);
    EXPECT_NE(text.str().find("\" %u\n"), std::string::npos);
    EXPECT_EQ(kDeepLinkScheme, "kavexdesktop");
}

TEST(ResourceLinks, StartArgumentsThatAreLinks) {
    EXPECT_TRUE(looks_like_resource_link("kavexdesktop://v1/import"));
    // This is a looser test than accept: the scheme in any case followed by a colon is enough,
    // whatever comes after it.
    EXPECT_TRUE(looks_like_resource_link("KavexDesktop:x"));
    EXPECT_FALSE(looks_like_resource_link("--kavex-install-worker"));
    EXPECT_FALSE(looks_like_resource_link("kavexdesktop"));
}
