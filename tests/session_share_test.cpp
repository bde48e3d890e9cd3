// One client's pipelined commands take their share of each turn of the loop
// and no more: another session is answered while the flood goes on, a
// socket's completed sends wait in the loop as one notice, and every reply
// still comes, in order.
#include <sys/socket.h>

#include "platform/MessageLoop.h"
#include "support/Pop3Fixture.h"
#include "support/TestSupport.h"

namespace {

using namespace pop3test;

class SessionShare : public Pop3Fixture {};

TEST_F(SessionShare, PipelinedFloodLeavesOthersTheirTurnAndKeepsItsOrder) {
    addUser("flood", "pw");
    addUser("victim", "pw");
    deliver("victim", {"Subject: one", "", "body"});
    auto flood = login("flood", "pw");
    auto victim = login("victim", "pw");
    TPop3Connection* flooder = nullptr;
    for (const auto& c : server->Connections())
        if (c->UserName() == "flood") flooder = c.get();
    ASSERT_NE(flooder, nullptr);

    // All of it waits in the server's socket before the loop runs again,
    // ahead of the victim's command.
    const std::string noops = [] {
        std::string s;
        for (int i = 0; i < 10000; ++i) s += "NOOP\r\n";
        return s;
    }();
    std::size_t written = 0;
    for (ssize_t n; written < 1000000 && (n = ::send(flood->raw().fd(), noops.data(), noops.size(), MSG_NOSIGNAL)) > 0;)
        written += static_cast<std::size_t>(n);
    ASSERT_GT(flooder->Socket().GetRcvdCount(), 30000);
    victim->send("NOOP\r\n");
    const long long before = flooder->Socket().QueuedTotal();
    std::size_t mostPosted = 0;
    ASSERT_TRUE(testsupport::stepUntil([&] {
        mostPosted = std::max(mostPosted, platform::loop().pendingMessages());
        return victim->raw().readNow(), victim->raw().received().find("\r\n+OK\r\n") != std::string::npos;
    }));
    EXPECT_LT((flooder->Socket().QueuedTotal() - before) / 5, 1000) << "flood replies made before the victim's";
    EXPECT_LE(mostPosted, 8u) << "posted messages waiting in the loop";

    // The flooder's unsent replies stop its reading at the bound, not once
    // the system's buffers are full as well.
    ASSERT_TRUE(testsupport::stepUntil([&] {
        for (ssize_t n; (n = ::send(flood->raw().fd(), noops.data(), noops.size(), MSG_NOSIGNAL)) > 0;) {
        }
        return flooder->Flow().Holds(TSessionFlow::OverBound);
    }));
    EXPECT_LT(flooder->Socket().QueuedTotal(), 4 * TSessionFlow::OutputBound) << "replies made before the hold";

    // Every one of a long pipelined burst is answered, in order, while the
    // client reads as it writes.
    ASSERT_EQ(victim->line(), "+OK");
    const std::string size = victim->cmd("LIST 1").substr(6);
    const char* cycle[][2] = {{"NOOP", "+OK"}, {"LIST 1", ""}, {"XYZ", "-ERR Unrecognized Command"},
                              {"LIST 9", "-ERR No Such Message"}, {"STAT", ""}};
    std::string burst, expected;
    for (int i = 0; i < 100000; ++i) {
        const auto& c = cycle[i % 5];
        burst += std::string(c[0]) + "\r\n";
        expected += (i % 5 == 1 ? "+OK 1 " + size : i % 5 == 4 ? "+OK 1 " + size : std::string(c[1])) + "\r\n";
    }
    const std::size_t from = victim->raw().received().size();
    std::size_t sent = 0;
    ASSERT_TRUE(testsupport::stepUntil(
        [&] {
            ssize_t n;
            while (sent < burst.size() &&
                   (n = ::send(victim->raw().fd(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL)) > 0)
                sent += static_cast<std::size_t>(n);
            victim->raw().readNow();
            return victim->raw().received().size() - from >= expected.size();
        },
        60000));
    EXPECT_TRUE(victim->raw().received().substr(from) == expected);
}

// Commands that each cost far more than most make a shorter share: with
// every command taking 500 us of the turn's clock, a flood's share is a few
// commands, not TurnCommands.
TEST_F(SessionShare, CostlyCommandsShortenTheShare) {
    addUser("flood", "pw");
    addUser("victim", "pw");
    auto flood = login("flood", "pw");
    auto victim = login("victim", "pw");
    static std::int64_t fakeMicros = 0;
    struct FakeClock {
        FakeClock() { TSessionFlow::TurnClock = [] { return fakeMicros += 500; }; }
        ~FakeClock() { TSessionFlow::TurnClock = Saved; }
        std::int64_t (*Saved)() = TSessionFlow::TurnClock;
    } fake;

    std::string noops;
    for (int i = 0; i < 2000; ++i) noops += "NOOP\r\n";
    flood->send(noops);
    TPop3Connection* flooder = server->Connections()[0].get();
    ASSERT_TRUE(testsupport::stepUntil([&] { return flooder->Socket().GetRcvdCount() >= 1000; }));
    victim->send("NOOP\r\n");
    const long long before = flooder->Socket().QueuedTotal();
    ASSERT_EQ(victim->line(), "+OK");
    EXPECT_LT((flooder->Socket().QueuedTotal() - before) / 5, 16) << "flood replies made before the victim's";
}

// A long LIST is made a piece at a time: no round of the loop queues more
// than a piece of it, and the client still gets every line, in order, with
// a DELE behind it answered after the listing.
TEST_F(SessionShare, LongListGoesInPieces) {
    addUser("big", "pw");
    const std::size_t count = 3 * Pop3ListPiece;
    for (std::size_t i = 0; i < count; ++i) testsupport::writeFile(si().MailBoxPath + "big/m" + std::to_string(100000 + i), "x");
    auto p = login("big", "pw");
    TPop3Connection* session = server->Connections()[0].get();
    std::string expected = "+OK " + std::to_string(count) + " Messages " + std::to_string(count) + " octets\r\n";
    for (std::size_t i = 1; i <= count; ++i) expected += std::to_string(i) + " 1\r\n";
    expected += ".\r\n+OK Message 1 Deleted\r\n";
    const std::size_t from = p->raw().received().size();
    p->send("LIST\r\nDELE 1\r\n");
    long long most = 0;
    ASSERT_TRUE(testsupport::stepUntil([&] {
        const long long before = session->Socket().QueuedTotal();
        platform::loop().processOne(10);
        most = std::max(most, session->Socket().QueuedTotal() - before);
        p->raw().readNow();
        return p->raw().received().size() - from >= expected.size();
    }));
    EXPECT_EQ(p->raw().received().substr(from), expected);
    EXPECT_LT(most, static_cast<long long>(expected.size() / 2)) << "bytes of the listing made in one round";
}

}  // namespace
