// Routing and local delivery end to end into real mailbox and queue folders:
// aliases, users, forward addresses, notices, the one queue file for foreign
// paths, the posted run-queue request, and failures the caller must learn.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/DeliveryBatch.h"
#include "engine/MailRouting.h"
#include "platform/GroupCommit.h"
#include "support/RoutingFixture.h"

using routingtest::RoutingFixture;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Each test composes a message, runs TDeliverMail on it, and then inspects the mailbox folders,
// the queue folder, the captured logs and the number of run-queue requests that reached this
// fixture's window.
class DeliverTest : public RoutingFixture {
protected:
    void SetUp() override {
        RoutingFixture::SetUp();
        // The handler counts only WM_SERVICE_QUEUE messages. It runs only when the loop is
        // stepped, so a request posted during a delivery is not counted until drainLoop.
        window = platform::loop().createWindow([this](platform::Message& m) {
            if (m.msg == WM_SERVICE_QUEUE) ++queueRequests;
        });
        // Registering the window is what lets a delivery post its run-queue request here.
        // NoRegisteredWindowDropsTheRequest replaces it with NullWindow.
        SetServiceQueueWindow(window);
    }
    void TearDown() override {
        // The handler captures this, so the window is destroyed while the fixture is still alive
        // and before the base teardown.
        platform::loop().destroyWindow(window);
        RoutingFixture::TearDown();
    }

    // A message from alice at a foreign domain to the given recipients.
    void compose(const std::vector<std::string>& recipients, const std::string& reverse = "<alice@sender.example.net>") {
        // Clearing first matters in tests that compose twice. Without it, the second message would
        // keep the first one's recipients and lines.
        message.Clear();
        message.ReversePath.Parse(reverse);
        // An ASSERT inside this void helper returns from compose only, not from the test. The
        // streamed address names the path that AddForwardPath refused.
        for (const std::string& r : recipients) ASSERT_TRUE(message.AddForwardPath(r)) << r;
        message.Lines = {"Subject: hello", "", "body"};
    }
    // The error text is copied after every run, so error always reflects the latest delivery only.
    bool deliver() {
        TDeliverMail d(&message);
        d.OnLog = logger();
        const bool ok = d.Deliver();
        error = d.ErrorText;
        return ok;
    }
    // Steps the loop until nothing is pending for a little while.
    void drainLoop() {
        // Runs the loop until no message is pending, within runUntil's bound. The extra
        // processMessages pass then dispatches anything still queued.
        platform::loop().runUntil([] { return platform::loop().pendingMessages() == 0; }, 1000);
        platform::loop().processMessages();
    }
    // The expected stored file is a Return-Path line holding the reverse path, followed by the
    // composed lines, joined with CRLF. For a null sender the first line is "Return-Path: <>".
    std::string delivered(const std::string& reverse = "<alice@sender.example.net>") const {
        return crlf({"Return-Path: " + reverse, "Subject: hello", "", "body"});
    }
    // Collects the value of every To= line in file order, each followed by one space. For
    // "\r\nTo=<a@b>\r\nTo=<c@d>\r\n" it gives "<a@b> <c@d> ". Only To= lines preceded by CRLF are
    // found.
    static std::string forwardPaths(const std::string& queueText) {
        std::string out;
        std::size_t at = 0;
        while ((at = queueText.find("\r\nTo=", at)) != std::string::npos) {
            // Skips the five characters of "\r\nTo=" so the value starts at the path.
            at += 5;
            out += queueText.substr(at, queueText.find("\r\n", at) - at) + " ";
        }
        return out;
    }

    // The message is reused across compose calls, and delivery edits it: local recipients are
    // removed from its forward paths.
    TSmtpMessageInformation message;
    std::string error;
    platform::HWND window = platform::NullWindow;
    // Counts WM_SERVICE_QUEUE messages dispatched to the window. It is never reset within a test.
    int queueRequests = 0;
};

std::string golden(const std::string& name) {
    // Expected files come from the source tree, so the comparisons are byte for byte, CRLFs
    // included.
    return readFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/data/routing/" + name);
}

TEST_F(DeliverTest, AllLocalWritesNoQueueFileAndPostsNothing) {
    si().FireQueueImmediately = true;
    createUser("bob");
    createUser("carol");
    // The second recipient tests two things: mail.example.com is taken as local too, and "Carol"
    // in upper and mixed case still reaches the folder created as carol.
    compose({"<bob@example.com>", "<Carol@MAIL.EXAMPLE.COM>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(mailbox("bob"), std::vector<std::string>{delivered()});
    EXPECT_EQ(mailbox("carol"), std::vector<std::string>{delivered()});
    // Local recipients that were delivered are removed from the message, leaving nothing to queue.
    EXPECT_EQ(message.ForwardPathCount(), 0);
    EXPECT_TRUE(queueNames().empty());
    drainLoop();
    // FireQueueImmediately is on, yet no request is posted because no foreign path was queued.
    EXPECT_EQ(queueRequests, 0);
    for (const auto& l : logs) EXPECT_EQ(l.text.find("Queued for Agent Processing"), std::string::npos);
    EXPECT_TRUE(logged("Incoming Mail Processed"));
    // The last log line is "Incoming Mail Processed". The failure test checks that this line is
    // missing after a failed delivery.
    EXPECT_EQ(logs.back().text, "Incoming Mail Processed");
    EXPECT_EQ(loggedCount("Removing Destination Route. Delivered."), 2);
}

TEST_F(DeliverTest, ForeignPathsShareOneQueueFileInTheirOrder) {
    si().FireQueueImmediately = true;
    createUser("bob");
    // The local recipient sits between the two foreign ones. The source-routed path is kept whole
    // in the queue file, hop included.
    compose({"<x@far.example.net>", "<bob@example.com>", "<@hop.example.net:y@other.example.org>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(mailbox("bob"), std::vector<std::string>{delivered()});
    ASSERT_EQ(queueTexts().size(), 1u);
    EXPECT_EQ(forwardPaths(queueTexts()[0]), "<x@far.example.net> <@hop.example.net:y@other.example.org> ");
    EXPECT_NE(queueTexts()[0].find("From=<alice@sender.example.net>\r\n"), std::string::npos);
    EXPECT_NE(queueTexts()[0].find("[Message]\r\nSubject: hello\r\n\r\nbody\r\n"), std::string::npos);
    // Only the foreign paths stay on the message, in the order they were composed.
    ASSERT_EQ(message.ForwardPathCount(), 2);
    EXPECT_EQ(message.ForwardPath(0)->GetPath(), "<x@far.example.net>");
    EXPECT_TRUE(logged("2 Destination Route(s) Queued for Agent Processing"));
    EXPECT_EQ(loggedCount("Destination Route Not Local... queueing for Agent..."), 2);

    // The run-queue request is posted, not run inside the delivery.
    EXPECT_EQ(queueRequests, 0);
    drainLoop();
    EXPECT_EQ(queueRequests, 1);
}

// FireQueueImmediately is not set here, so the queue file is written but nothing is posted; the
// file waits for a later run of the queue.
TEST_F(DeliverTest, FireQueueImmediatelyOffLeavesTheFileForThePoll) {
    compose({"<x@far.example.net>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(queueNames().size(), 1u);
    drainLoop();
    EXPECT_EQ(queueRequests, 0);
}

TEST_F(DeliverTest, NoRegisteredWindowDropsTheRequest) {
    si().FireQueueImmediately = true;
    // Queuing itself does not depend on the window: the file is still written even though the
    // request has no destination.
    SetServiceQueueWindow(platform::NullWindow);
    compose({"<x@far.example.net>"});
    ASSERT_TRUE(deliver());
    drainLoop();
    EXPECT_EQ(queueRequests, 0);
    EXPECT_EQ(queueNames().size(), 1u);
}

TEST_F(DeliverTest, WholeAddressAliasBeforeMailboxAlias) {
    createUser("alice");
    createUser("bob");
    ASSERT_TRUE(si().AddAlias("info@example.com", "alice"));
    ASSERT_TRUE(si().AddAlias("info", "bob"));
    compose({"<info@example.com>", "<info@lists.example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(mailbox("alice").size(), 1u);
    EXPECT_EQ(mailbox("bob").size(), 1u);
    EXPECT_TRUE(logged("Destination (info@example.com) is Alias for alice"));
    EXPECT_TRUE(logged("Destination (info) is Alias for bob"));
}

TEST_F(DeliverTest, AliasResolutionIsOneStep) {
    createUser("carol");
    // Aliases are applied once. first becomes second, but second is neither a user nor looked up
    // again, so it counts as an unknown local recipient.
    ASSERT_TRUE(si().AddAlias("first", "second"));
    ASSERT_TRUE(si().AddAlias("second", "carol"));
    compose({"<first@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_TRUE(mailbox("carol").empty());
    // The queue file is the sender's undeliverable notice, not a forwarded copy.
    EXPECT_EQ(queueNames().size(), 1u);  // the notice for first@
}

TEST_F(DeliverTest, UnknownLocalRecipientGetsTheSenderANotice) {
    compose({"<nobody@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(message.ForwardPathCount(), 0);
    ASSERT_EQ(queueTexts().size(), 1u);
    EXPECT_EQ(queueTexts()[0], golden("undeliverable_notice.txt"));
    EXPECT_TRUE(logged("Destination Route Local, but no user available... Generating \"Undeliverable\" Notification"));
    // The notice is written to the queue without being logged as a route queued for agent
    // processing.
    for (const auto& l : logs) EXPECT_EQ(l.text.find("Queued for Agent Processing"), std::string::npos);
}

TEST_F(DeliverTest, AliasToADeletedUserGivesANoticeUnlessAListHasTheName) {
    ASSERT_TRUE(si().AddAlias("help", "gone"));
    compose({"<help@example.com>"});
    ASSERT_TRUE(deliver());
    ASSERT_EQ(queueTexts().size(), 1u);
    EXPECT_NE(queueTexts()[0].find("\r\n<help@example.com>\r\n"), std::string::npos);

    // With a list named like the recipient mailbox, the list gets it.
    std::filesystem::remove(si().QueuePath + queueNames()[0] + ".txt");
    createUser("member");
    TMailListInformation list;
    list.ForceRepliesToList = false;
    list.AddMember(true, false, "member@example.com");
    // The list is saved under the recipient's mailbox name, "help". This is what routes the mail
    // to its members instead of producing a notice.
    ASSERT_TRUE(list.SaveToFile("help", true));
    compose({"<help@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_TRUE(queueNames().empty());
    ASSERT_EQ(mailbox("member").size(), 1u);
    // The member's copy carries the list's return path, listmaster at the main local domain,
    // instead of alice's.
    EXPECT_EQ(mailbox("member")[0], delivered("<listmaster@mail.example.com>"));
}

// Each delivery looks the user up anew: a folder without its information
// file is still a user (delivered with the defaults), and a user deleted or
// renamed by hand since the last message is gone for the next one.
TEST_F(DeliverTest, EachDeliveryFindsTheUserAsTheFoldersAreNow) {
    createUser("bob");
    // Without its information file, bob's folder still counts as a user, and delivery uses the
    // default settings.
    std::filesystem::remove(si().UserFolder("bob") + "bob.ini");
    compose({"<bob@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(mailbox("bob"), std::vector<std::string>{delivered()});
    EXPECT_TRUE(queueNames().empty());

    // After the rename, no folder is named bob. The next delivery finds no such user and queues a
    // notice, while the earlier message moved with the folder.
    std::filesystem::rename(si().MailBoxPath + "bob", si().MailBoxPath + "Robert");
    compose({"<bob@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(queueTexts().size(), 1u);  // the sender's notice
    EXPECT_EQ(mailbox("robert"), std::vector<std::string>{delivered()});
}

TEST_F(DeliverTest, NoNoticeForANullSender) {
    // A null reverse path "<>" has no one to notify, so an unknown recipient leaves nothing in the
    // queue.
    compose({"<nobody@example.com>"}, "<>");
    ASSERT_TRUE(deliver());
    EXPECT_TRUE(queueNames().empty());
}

TEST_F(DeliverTest, NullSenderIsStoredWithAnEmptyReturnPath) {
    createUser("bob");
    compose({"<bob@example.com>"}, "<>");
    ASSERT_TRUE(deliver());
    EXPECT_EQ(mailbox("bob"), std::vector<std::string>{delivered("<>")});
}

TEST_F(DeliverTest, ForeignForwardAddressIsQueuedInsteadOfTheUser) {
    // The forward address has no angle brackets and is still accepted. The user's own mailbox gets
    // nothing.
    createUser("bob", "bob.elsewhere@far.example.net");
    compose({"<bob@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_TRUE(mailbox("bob").empty());
    ASSERT_EQ(queueTexts().size(), 1u);
    EXPECT_EQ(forwardPaths(queueTexts()[0]), "<bob.elsewhere@far.example.net> ");
    EXPECT_TRUE(logged("Destination Route Not Local... Queueing for Agent..."));
}

TEST_F(DeliverTest, ForwardIsFollowedOneStep) {
    // u1 forwards to u2 and u2 forwards to u3, but only u1's forward is followed. u2 keeps the
    // message, and u3's mailbox stays empty.
    createUser("u1", "<u2@example.com>");
    createUser("u2", "u3@example.com");
    createUser("u3");
    compose({"<u1@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_TRUE(mailbox("u1").empty());
    EXPECT_EQ(mailbox("u2"), std::vector<std::string>{delivered()});
    EXPECT_TRUE(mailbox("u3").empty());
    EXPECT_TRUE(queueNames().empty());
}

TEST_F(DeliverTest, ForwardThroughAnAliasReachesItsUser) {
    createUser("u1", "boss@lists.example.com");
    createUser("chief");
    // The forward target's mailbox name goes through the alias table, boss → chief.
    // lists.example.com counts as a local domain here.
    ASSERT_TRUE(si().AddAlias("boss", "chief"));
    compose({"<u1@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(mailbox("chief").size(), 1u);
}

TEST_F(DeliverTest, UnreadableForwardAddressDeliversToTheUser) {
    // A forward that does not parse is ignored, and the message is stored for bob himself.
    createUser("bob", "not an address");
    compose({"<bob@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_EQ(mailbox("bob"), std::vector<std::string>{delivered()});
    EXPECT_TRUE(logged("Unable to understand forward address... Delivered Locally."));
}

TEST_F(DeliverTest, ForwardToALocalNonUserIsDroppedWithoutNotice) {
    // A forward to a local non-user is deleted without a notice. A recipient that is not a user
    // gets the sender a notice instead.
    createUser("bob", "ghost@example.com");
    compose({"<bob@example.com>"});
    ASSERT_TRUE(deliver());
    EXPECT_TRUE(mailbox("bob").empty());
    EXPECT_TRUE(queueNames().empty());
    EXPECT_TRUE(logged("Destination Route Local, but no user available... Deleting <ghost@example.com>"));
}

TEST_F(DeliverTest, AMessageFileThatCannotBeCreatedStopsDeliveryAndIsReported) {
    createUser("bob");
    createUser("carol");
    // Recipients are handled in order, so bob is written before carol's blocked folder stops the
    // run. Both foreign paths come after a failure or are left unqueued.
    blockWrites(si().UserFolder("carol"));
    compose({"<bob@example.com>", "<x@far.example.net>", "<carol@example.com>", "<dave@far.example.net>"});
    EXPECT_FALSE(deliver());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(mailbox("bob").size(), 1u);
    EXPECT_TRUE(mailbox("carol").empty());
    // The foreign paths are not queued at all once a local write fails. bob's file is kept.
    EXPECT_TRUE(queueNames().empty());  // nothing queued for a message the client will send again
    ASSERT_FALSE(logs.empty());
    // Ends on a level-1 log line instead of the "Incoming Mail Processed" line.
    EXPECT_EQ(logs.back().level, 1);
    EXPECT_FALSE(logged("Incoming Mail Processed"));
}

TEST_F(DeliverTest, AQueueFileThatCannotBeWrittenIsReported) {
    compose({"<x@far.example.net>"});
    // Only the queue folder is blocked, and the only recipient is foreign, so the failure comes
    // from the queue write. The error text names the queue.
    blockWrites(si().QueuePath);
    EXPECT_FALSE(deliver());
    EXPECT_NE(error.find("Queue"), std::string::npos);
    EXPECT_TRUE(queueNames().empty());
}

// A message to thousands of local users, one of them with a big mailbox: the
// work of routing follows the recipients, not their square, and no mailbox
// folder is read to find a free message name.
TEST_F(DeliverTest, ManyRecipientsAndABigMailboxCostWorkInProportion) {
    constexpr std::size_t kUsers = 1200;
    std::vector<std::string> recipients;
    for (std::size_t i = 0; i < kUsers; ++i) {
        // Bare folders without information files count as users, as shown above.
        std::filesystem::create_directories(si().MailBoxPath + "u" + std::to_string(i));
        recipients.push_back("<u" + std::to_string(i) + "@example.com>");
    }
    const std::string big = si().MailBoxPath + "u0/";
    for (int i = 0; i < 1500; ++i) writeFile(big + "20200101-000000_" + std::to_string(100000 + i) + ".txt", "x");
    // These two names are taken at the current second. The next free name in u0 therefore gets
    // suffix _000002, as checked below.
    writeFile(big + "20240305-102030.txt", "x");  // this very second
    writeFile(big + "20240305-102030_000001.txt", "x");
    compose(recipients);
    const std::uint64_t moved = TSmtpMessageInformation::PathsMoved();
    const std::uint64_t visited = MessageNameEntriesVisited();
    const std::uint64_t listed = platform::numberedEntriesRead();
    // While this batch exists, the created files are collected in batch.Files for a later commit
    // instead of being completed by deliver.
    TDeliveryBatch batch;  // the files wait for a commit that never comes
    ASSERT_TRUE(deliver());
    EXPECT_EQ(batch.Files.size(), kUsers);
    EXPECT_TRUE(batch.Files.holds(big + "20240305-102030_000002.txt"));
    // The bounds are linear in the number of recipients: at most one path move and one name-entry
    // visit per user. Visiting the 1500 old files of u0 would break the second bound.
    EXPECT_LE(TSmtpMessageInformation::PathsMoved() - moved, kUsers);
    EXPECT_LE(MessageNameEntriesVisited() - visited, kUsers);
    // Zero numbered entries read means no mailbox folder was listed to choose a free name.
    EXPECT_EQ(platform::numberedEntriesRead() - listed, 0u);
}

TEST_F(DeliverTest, LogLinesCarryTheRoutingObjectAsSender) {
    createUser("bob");
    compose({"<bob@example.com>"});
    TDeliverMail d(&message);
    d.OnLog = logger();
    ASSERT_TRUE(d.Deliver());
    ASSERT_FALSE(logs.empty());
    // Every log line names this TDeliverMail as its sender.
    for (const auto& l : logs) EXPECT_EQ(l.sender, &d);
    // The identity helper and the object's ID field give the same value.
    EXPECT_EQ(ObjectIdentity(&d), d.ID);
    EXPECT_EQ(logs.front().text, "Processing Destination Route(s)");
}

}  // namespace
