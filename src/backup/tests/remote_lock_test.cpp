// What servers' lock answers say, as apache, nginx, lighttpd, rclone and
// WsgiDAV write them; the data folder's record of this computer's locks; and
// the quit's wait for the uploads that hold one.
#include <gtest/gtest.h>

#include <thread>

#include "backup/remote_lock.hpp"
#include "backup_fixture.hpp"

namespace kavex::backup {
namespace {

using namespace std::chrono_literals;

TEST(RemoteLock, TheGrantedTokenAsEachServerWritesIt) {
    const std::string apache_body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\">\n<D:lockdiscovery>\n<D:activelock>\n"
        "<D:locktype><D:write/></D:locktype>\n<D:lockscope><D:exclusive/></D:lockscope>\n<D:depth>0</D:depth>\n"
        "<ns0:owner xmlns:ns0=\"DAV:\">Kavex</ns0:owner><D:timeout>Second-120</D:timeout>\n<D:locktoken>\n"
        "<D:href>opaquelocktoken:d0050563-8b07</D:href>\n</D:locktoken>\n</D:activelock>\n</D:lockdiscovery>\n</D:prop>\n";
    struct Case {
        const char* name;
        std::optional<std::string_view> header;
        std::string body;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"in brackets (apache, nginx, lighttpd, rclone)", "<opaquelocktoken:a-1>", "", "<opaquelocktoken:a-1>"},
        {"bare (WsgiDAV)", " opaquelocktoken:a-1 ", "", "<opaquelocktoken:a-1>"},
        {"only in lockdiscovery", std::nullopt, apache_body, "<opaquelocktoken:d0050563-8b07>"},
        {"lighttpd's href on lines of its own", std::nullopt,
         "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktoken>\n<D:href>urn:uuid:6cce</D:href>\n"
         "</D:locktoken></D:activelock></D:lockdiscovery></D:prop>",
         "<urn:uuid:6cce>"},
        {"none", std::nullopt, "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery/></D:prop>", std::nullopt},
        {"a header no If can carry", "<a> (b)", "", std::nullopt},
        {"two locks and no header: not one of them", std::nullopt,
         "<a:activelock><a:locktoken><a:href>t1</a:href></a:locktoken></a:activelock>"
         "<a:activelock><a:locktoken><a:href>t2</a:href></a:locktoken></a:activelock>",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(granted_lock_token(c.header, c.body), c.token) << c.name;
}

TEST(RemoteLock, TheTimeAServerReportsALockHasLeft) {
    const auto locks = reported_locks(
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:propstat><D:prop><D:lockdiscovery>"
        "<D:activelock><D:timeout>Second-60</D:timeout><D:locktoken><D:href>urn:3ec2</D:href></D:locktoken></D:activelock>"
        "<D:activelock><D:timeout>Infinite</D:timeout></D:activelock>"
        "<D:activelock><D:timeout>Second-soon</D:timeout></D:activelock>"
        "</D:lockdiscovery><D:resourcetype/></D:prop></D:propstat></D:response></D:multistatus>");
    ASSERT_EQ(locks.size(), 3u);
    EXPECT_EQ(locks[0].token, "<urn:3ec2>");
    EXPECT_EQ(locks[0].timeout, 60s);
    EXPECT_TRUE(locks[1].infinite);
    EXPECT_FALSE(locks[2].timeout);
    EXPECT_FALSE(locks[2].infinite);
    // rclone's answer: the property, empty.
    EXPECT_TRUE(reported_locks("<D:prop><D:lockdiscovery></D:lockdiscovery></D:prop>").empty());
}

// The owner a lock names, as servers echo what the LOCK sent: apache in an
// element of its own namespace, others as it came or wrapped in an href;
// lighttpd and nginx name none.
TEST(RemoteLock, TheOwnerAServerReportsForALock) {
    const auto locks = reported_locks(
        "<D:lockdiscovery>"
        "<D:activelock><ns0:owner xmlns:ns0=\"DAV:\">Kavex upload 0a1b</ns0:owner>"
        "<D:locktoken><D:href>urn:a</D:href></D:locktoken></D:activelock>"
        "<D:activelock><D:owner><D:href>mailto:someone</D:href></D:owner></D:activelock>"
        "<D:activelock><D:owner></D:owner><D:timeout>Second-5</D:timeout></D:activelock>"
        "<D:activelock><D:owner/><D:locktoken><D:href>urn:d</D:href></D:locktoken></D:activelock>"
        "</D:lockdiscovery>");
    ASSERT_EQ(locks.size(), 4u);
    EXPECT_EQ(locks[0].owner, "Kavex upload 0a1b");
    EXPECT_EQ(locks[0].token, "<urn:a>");
    EXPECT_EQ(locks[1].owner, "mailto:someone");
    EXPECT_EQ(locks[2].owner, "");
    EXPECT_EQ(locks[2].timeout, 5s);
    EXPECT_EQ(locks[3].owner, "");
    EXPECT_EQ(locks[3].token, "<urn:d>");
}

TEST(RemoteLock, TheRecordKeepsEachLockUntilItGoes) {
    fx::TempFolder dir;
    const auto file = dir / "data" / std::string(kRemoteLocksFile);
    std::filesystem::create_directories(file.parent_path());
    EXPECT_TRUE(read_lock_records(file).value().empty());
    const LockRecord a{"http://h/a", "<t1>", 1000};
    const LockRecord b{"http://h/b", "<t2>", 5000};
    ASSERT_TRUE(keep_lock_record(file, a));
    ASSERT_TRUE(keep_lock_record(file, b));
    ASSERT_TRUE(keep_lock_record(file, LockRecord{"http://h/a", "<t1>", 9000}));  // refreshed
    EXPECT_EQ(read_lock_records(file).value(),
              (std::vector<LockRecord>{b, LockRecord{"http://h/a", "<t1>", 9000}}));
    // The start drops what has run out.
    ASSERT_TRUE(forget_expired_lock_records(file, 6000));
    EXPECT_EQ(read_lock_records(file).value(), (std::vector<LockRecord>{LockRecord{"http://h/a", "<t1>", 9000}}));
    ASSERT_TRUE(drop_lock_record(file, LockRecord{"http://h/a", "<t1>", 0}));
    EXPECT_FALSE(std::filesystem::exists(file));  // nothing left: no file
    // A damaged record names only locks that run out by themselves: taken as none, and written over.
    fx::write_file(file, "{\"locks\":[");
    EXPECT_TRUE(read_lock_records(file).value().empty());
    ASSERT_TRUE(keep_lock_record(file, a));
    EXPECT_EQ(read_lock_records(file).value(), (std::vector<LockRecord>{a}));
    ASSERT_TRUE(drop_lock_record(file, a));
}

// A lock is recorded before it is asked for, under its upload's owner, and
// the same record takes its token once granted; a record of the new backup
// beside an object outlives its lock, without its token, until the backup
// is gone. A record an earlier version wrote (no owner) still reads.
TEST(RemoteLock, ARecordIsKeptFromItsAskingToItsEnd) {
    fx::TempFolder dir;
    const auto file = dir / std::string(kRemoteLocksFile);
    const LockRecord asked{"http://h/k", "", 9000, "Kavex upload 01", ""};
    ASSERT_TRUE(keep_lock_record(file, asked));
    LockRecord granted = asked;
    granted.token = "<t1>";
    ASSERT_TRUE(keep_lock_record(file, granted));
    const LockRecord beside{"http://h/k.part-01", "<t2>", 9000, "Kavex upload 01", "http://h/k"};
    ASSERT_TRUE(keep_lock_record(file, beside));
    // Another upload's lock on the same object is another record.
    const LockRecord other{"http://h/k", "", 9000, "Kavex upload 02", ""};
    ASSERT_TRUE(keep_lock_record(file, other));
    EXPECT_EQ(read_lock_records(file).value(), (std::vector<LockRecord>{granted, beside, other}));
    ASSERT_TRUE(forget_expired_lock_records(file, 10'000));
    LockRecord beside_left = beside;
    beside_left.token.clear();
    beside_left.expires_ms = 0;
    EXPECT_EQ(read_lock_records(file).value(), (std::vector<LockRecord>{beside_left}));
    ASSERT_TRUE(drop_lock_record(file, beside_left));
    EXPECT_FALSE(std::filesystem::exists(file));

    fx::write_file(file, R"({"locks":[{"url":"http://h/k","token":"<t0>","expires_ms":5}]})");
    EXPECT_EQ(read_lock_records(file).value(), (std::vector<LockRecord>{LockRecord{"http://h/k", "<t0>", 5}}));
}

// One upload to an object at a time in the process; another object's goes
// on beside it, and each is known by its owner while it runs.
TEST(RemoteLock, OneUploadToAnObjectAtATime) {
    HeldLocks held;
    ASSERT_TRUE(held.begin_upload("http://h/k", "Kavex upload 01"));
    EXPECT_FALSE(held.begin_upload("http://h/k", "Kavex upload 02"));
    ASSERT_TRUE(held.begin_upload("http://h/other", "Kavex upload 03"));
    EXPECT_TRUE(held.running("Kavex upload 01"));
    EXPECT_FALSE(held.running("Kavex upload 02"));
    held.end_upload("http://h/k");
    EXPECT_FALSE(held.running("Kavex upload 01"));
    EXPECT_TRUE(held.begin_upload("http://h/k", "Kavex upload 04"));
}

TEST(RemoteLock, TheQuitWaitsForTheHoldersAtMostItsBound) {
    HeldLocks held;
    ASSERT_TRUE(held.hold("<t1>"));
    EXPECT_TRUE(held.held("<t1>"));
    async::Runtime rt{2, 1};
    std::atomic<bool> told{false};
    rt.spawn([](HeldLocks& h, std::atomic<bool>& t) -> async::Task<void> {
        co_await h.until_quit();
        t = true;
        h.let_go("<t1>");
    }(held, told));
    const auto started = std::chrono::steady_clock::now();
    held.quit(10s);
    EXPECT_TRUE(told);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(held.held("<t1>"));
    // Once quitting, no lock is taken; one that stays held is waited for only the bound.
    EXPECT_FALSE(held.hold("<t2>"));
    HeldLocks stuck;
    ASSERT_TRUE(stuck.hold("<t3>"));
    const auto waited = std::chrono::steady_clock::now();
    stuck.quit(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - waited, 200ms);
    rt.shutdown();
}

}  // namespace
}  // namespace kavex::backup
