// A post to a big list over SMTP: its copies are made a piece at a time
// between other sessions' events, its 250 comes once every copy is stored,
// and a stop in the middle of it stores nothing.
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "support/SmtpTestFixture.h"

namespace fs = std::filesystem;
using smtptest::RawClient;

namespace {

class ListPost : public smtptest::SmtpFixture {
protected:
    static constexpr int kMembers = 200;

    void SetUp() override {
        SmtpFixture::SetUp();
        platform::setNowOverride(testsupport::fixedLocalTime());
        std::string file = "[Members]\r\n";
        for (int i = 0; i < kMembers; ++i) {
            fs::create_directories(si().MailBoxPath + member(i));
            file += std::to_string(i) + "=ACTIVE;NOMANAGER;" + member(i) + "@local.test\r\n";
        }
        testsupport::writeFile(si().MailingListPath + "big.ini", file);
        server->OnLog = [this](void* sender, const std::string& text, int level) {
            logs.push_back({sender, text, level});
            if (onLog) onLog(text);
        };
        startServer();
    }

    static std::string member(int i) { return "m" + std::to_string(i); }

    void post(RawClient& c) {
        EXPECT_EQ(cmd(c, "MAIL FROM:<alice@local.test>"), "250 Sender Accepted");
        EXPECT_EQ(cmd(c, "RCPT TO:<big@local.test>"), "250 Destination Accepted");
        EXPECT_EQ(cmd(c, "DATA").substr(0, 4), "354 ");
        c.send("Subject: news\r\n\r\nbody\r\n.\r\n");
    }

    bool isCopy(const std::string& text) const { return text.ends_with("Removing Destination Route. Delivered."); }

    std::size_t membersWith(std::size_t files) const {
        std::size_t n = 0;
        for (int i = 0; i < kMembers; ++i) n += messageFiles(member(i)).size() == files;
        return n;
    }

    std::function<void(const std::string&)> onLog;
};

TEST_F(ListPost, OtherSessionsAreAnsweredBetweenThePiecesAndAStopStoresNothing) {
    auto victim = loggedIn();
    auto poster = loggedIn();
    // The victim asks once the first copy is made, from inside that step.
    bool asked = false;
    onLog = [&](const std::string& text) {
        if (asked || !isCopy(text)) return;
        asked = true;
        ASSERT_EQ(::send(victim->fd(), "NOOP\r\n", 6, MSG_NOSIGNAL), 6);
    };
    post(*poster);
    EXPECT_EQ(poster->reply(30000), "250 Mail Queued for Delivery");
    EXPECT_EQ(victim->reply(), "250 OK");
    std::size_t noop = logs.size(), lastCopy = 0, copies = 0;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (logs[i].text.ends_with("No Operation")) noop = std::min(noop, i);
        if (isCopy(logs[i].text)) lastCopy = i, ++copies;
    }
    EXPECT_EQ(copies, static_cast<std::size_t>(kMembers) + 1);  // the list's own path too
    EXPECT_LT(noop, lastCopy);
    EXPECT_EQ(membersWith(1), static_cast<std::size_t>(kMembers));

    // A stop while the copies of a second post are being made: its session
    // goes without an answer, and nothing of that post is stored.
    const std::size_t before = logs.size();
    post(*poster);
    ASSERT_TRUE(testsupport::stepUntil([&] {
        for (std::size_t i = before; i < logs.size(); ++i)
            if (isCopy(logs[i].text)) return true;
        return false;
    }));
    server->Shutdown();
    EXPECT_TRUE(poster->waitClosed());
    EXPECT_EQ(poster->pending(), "");
    EXPECT_EQ(membersWith(1), static_cast<std::size_t>(kMembers));
}

}  // namespace
