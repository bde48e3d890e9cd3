// The main window as the program makes it, under the offscreen platform:
// start-up, the log view and log file, the status lights, the Help menu, the
// tray, the close question's outcomes, the idle sweep and the queue request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "CloseQuery.h"
#include "DataU1.h"
#include "FirstTime.h"
#include "Forms.h"
#include "GuiSupport.h"
#include "MailRouting.h"
#include "Main.h"
#include "Pop3Server.h"
#include "SmtpAgent.h"
#include "SmtpServer.h"
#include "Widgets.h"
#include "platform/Clock.h"
#include "support/TestSupport.h"

using guitest::ModalHandler;
using guitest::ProgramForms;
using guitest::waitFor;
using testsupport::ScopedDataHome;
using testsupport::TempDir;

namespace {

const QColor Lime(0x00, 0xFF, 0x00);
const QColor Red(0xFF, 0x00, 0x00);

// Flushes the queued log lines first so the view holds everything logged so far. Splitting an
// empty document still yields one empty string, so the list is cleared when LogLineCount is zero
// and callers then see no lines at all.
QStringList viewLines() {
    frmMain->FlushLog();
    QStringList out = frmMain->reLog->toPlainText().split('\n');
    if (frmMain->LogLineCount() == 0) out.clear();
    return out;
}

// Reads the whole file as bytes, so comparisons see exactly what the logger wrote, non-ASCII bytes
// included.
std::string slurp(const std::string& path) { return testsupport::readFile(path); }

// Both ports distinct and free a moment ago.
std::pair<int, int> twoPorts() {
    // Each freePort call releases its port, so two calls can return the same number; b is drawn
    // again until it differs from a. Either port could still be taken by another process before
    // the services bind.
    int a = testsupport::freePort(), b = testsupport::freePort();
    while (b == a) b = testsupport::freePort();
    return {a, b};
}

// Opens a blocking TCP connection to the loopback address. On failure the socket is closed and -1
// returned; on success the caller owns the descriptor and must close it.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Each test gets its own data home and temp folder, plus a settings file naming two fresh ports.
// The program's forms are built from that file, so the services start on those ports.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ports are chosen before the settings text is written, because the services read them
        // when the forms are built in the next steps.
        std::tie(smtpPort, pop3Port) = twoPorts();
        // generalExtra lets a derived fixture append lines to the general settings. This must
        // happen before ProgramForms is constructed, which reads the file.
        guitest::writeSettings(guitest::settingsText(smtpPort, pop3Port, generalExtra()));
        forms = std::make_unique<ProgramForms>();
        // frmMain is set by constructing ProgramForms; without it every test below would
        // dereference null.
        ASSERT_NE(frmMain, nullptr);
    }
    void TearDown() override {
        // Destroying the forms here shuts the window and its services down while home and tmp,
        // which are destroyed after TearDown, still exist. Log lines still queued can therefore
        // reach files in the temp folder.
        forms.reset();
        // Tests change these process-wide hooks, so each one is put back: no tray, and the real
        // clock.
        TrayIconAvailable = [] { return false; };
        platform::setNowOverride(std::nullopt);
    }
    virtual std::string generalExtra() { return {}; }

    ScopedDataHome home;
    TempDir tmp;
    int smtpPort = 0, pop3Port = 0;
    std::unique_ptr<ProgramForms> forms;
};

}  // namespace

// --- start-up -------------------------------------------------------------------

TEST(MainWindowStart, FirstStartShowsTheFirstStartWindowModallyAtEveryShowing) {
    // A fresh data home holds no settings file, which is what makes this run a first start.
    ScopedDataHome home;
    TrayIconAvailable = [] { return false; };
    auto [smtp, pop3] = twoPorts();
    bool modal = false, servicesYet = true;
    QString caption;
    // The handler runs while the first-start window is shown modally. It records its modality and
    // caption, and whether the SMTP service exists yet.
    ModalHandler h("frmFirstTime", [&](QWidget* w) {
        modal = w->isModal();
        caption = w->windowTitle();
        servicesYet = frmMain->SmtpServer() != nullptr;
        // What the general settings would change, without saving (no OK).
        ServerInformation->SmtpBindAddress = ServerInformation->Pop3BindAddress = "127.0.0.1";
        ServerInformation->SmtpListenPort = smtp;
        ServerInformation->Pop3ListenPort = pop3;
        // Clicking Close ends the modal run, so the construction of the forms can go on.
        w->findChild<QPushButton*>("btnClose")->click();
    });
    {
        // Scoped so the forms are destroyed before the check below for a settings file.
        ProgramForms forms;
        EXPECT_EQ(h.count(), 1);
        EXPECT_TRUE(modal);
        EXPECT_EQ(caption, "Tavrin First Timer Information");
        EXPECT_FALSE(servicesYet) << "the first-start window runs before the services exist";
        EXPECT_TRUE(frmMain->FirstStart());
        EXPECT_TRUE(frmMain->isVisible());
        ASSERT_NE(frmMain->SmtpServer(), nullptr);
        EXPECT_TRUE(frmMain->SmtpServer()->IsListening()) << "the settings changed in it are used";

        // Hiding and then restoring counts as a new showing, and during a first-start run each
        // showing brings the first-start window up again; hence the count of 2.
        frmMain->hide();
        frmMain->RestoreFromTray();
        EXPECT_EQ(h.count(), 2) << "shown again at the next showing of the run";
    }
    EXPECT_FALSE(std::filesystem::exists(guitest::basePath() + "Tavrin.ini"))
        << "a run without OK in a settings dialog writes no settings file";
}

TEST_F(MainWindowTest, WithSettingsFileNoFirstStartAndServicesAutoStart) {
    // The fixture wrote a settings file, so this run is not a first start and the services start
    // on their own.
    EXPECT_FALSE(frmMain->FirstStart());
    EXPECT_TRUE(frmMain->isVisible());
    EXPECT_EQ(frmMain->windowTitle(), "Tavrin SMTP/POP3 Server");
    EXPECT_EQ(frmMain->size(), QSize(514, 259));
    ASSERT_TRUE(frmMain->SmtpServer() && frmMain->Pop3Server() && frmMain->SmtpAgent());
    EXPECT_TRUE(frmMain->SmtpServer()->IsListening());
    EXPECT_TRUE(frmMain->Pop3Server()->IsListening());
    EXPECT_TRUE(frmMain->SmtpAgent()->IsActive());
    // ServiceQueueWindow must return the main window's handle, because that is where a queue
    // request from routing is delivered.
    EXPECT_EQ(ServiceQueueWindow(), frmMain->Handle()) << "routing posts its queue request here";
}

// The tray hook is set before the base SetUp builds the forms, so the program sees a tray at
// start. The extra general line asks for a minimized start.
class StartMinimizedTest : public MainWindowTest {
    void SetUp() override {
        TrayIconAvailable = [] { return true; };  // a desktop with a tray
        MainWindowTest::SetUp();
    }
    std::string generalExtra() override { return "Start Minimized=1\r\n"; }
};

TEST_F(StartMinimizedTest, OnlyTheIconAndALeftClickShowsTheWindow) {
    // Starting minimized with a tray keeps the window hidden while the tray timer tries to add the
    // icon.
    EXPECT_FALSE(frmMain->isVisible());
    EXPECT_TRUE(frmMain->TimerTray->isActive());
    // TimerTrayTimer is called directly, in place of waiting for the timer, with the tray refusing
    // the icon.
    TrayIconAvailable = [] { return false; };
    frmMain->TimerTrayTimer();  // the notification area refuses: tried again later
    EXPECT_FALSE(frmMain->TrayIconShown());
    EXPECT_TRUE(frmMain->TimerTray->isActive());
    // When the icon cannot be added, the window is shown minimized so it can still be reached.
    EXPECT_TRUE(frmMain->isVisible() && frmMain->isMinimized()) << "iconic, as without a tray";

    TrayIconAvailable = [] { return true; };
    frmMain->TimerTrayTimer();
    EXPECT_TRUE(frmMain->TrayIconShown());
    EXPECT_TRUE(frmMain->TimerTray->isActive()) << "it goes on watching for the tray to go";
    EXPECT_EQ(frmMain->TrayIcon()->toolTip(), "Tavrin SMTP/POP3 Server");
    // AddTrayIcon returns false when the icon is already shown, so repeated timer ticks add
    // nothing.
    EXPECT_FALSE(frmMain->AddTrayIcon()) << "an icon that is shown is not added twice";

    // Sends the tray message with left-button-down as the last argument. The handler has finished
    // when send returns, so its effect on the window can be checked straight away.
    platform::loop().send(frmMain->Handle(), WM_TRAY_ICON, 0, WM_LBUTTONDOWN);
    EXPECT_TRUE(frmMain->isVisible());
    EXPECT_FALSE(frmMain->isMinimized());
}

// The taskbar-created message means the notification area was rebuilt and the icon must be added
// again. The check after the second send shows that a failed re-add is dropped rather than
// retried.
TEST_F(MainWindowTest, TaskbarCreatedAddsTheIconAgain) {
    TrayIconAvailable = [] { return true; };
    ASSERT_TRUE(frmMain->AddTrayIcon());
    platform::loop().send(frmMain->Handle(), WM_TaskbarCreated);
    EXPECT_TRUE(frmMain->TrayIconShown());
    TrayIconAvailable = [] { return false; };
    platform::loop().send(frmMain->Handle(), WM_TaskbarCreated);
    EXPECT_FALSE(frmMain->TrayIconShown()) << "a failed re-add is not retried";
}

// --- log ------------------------------------------------------------------------

TEST_F(MainWindowTest, LogLevelDecidesWhatIsShown) {
    // Passing the SMTP service as sender attributes the lines to that service.
    void* smtp = frmMain->SmtpServer();
    // A line is shown only when its level is at most LogLevel. At 3, "four" is dropped and "three"
    // kept; at 0, "one" is dropped and "zero" kept; at -1 even level 0 is dropped. That leaves two
    // lines.
    ServerInformation->LogLevel = 3;
    frmMain->puClearClick();
    frmMain->ServiceLog(smtp, "four", 4);
    EXPECT_EQ(frmMain->LogLineCount(), 0);
    frmMain->ServiceLog(smtp, "three", 3);
    ServerInformation->LogLevel = 0;
    frmMain->ServiceLog(smtp, "one", 1);
    frmMain->ServiceLog(smtp, "zero", 0);
    ServerInformation->LogLevel = -1;
    frmMain->ServiceLog(smtp, "zero again", 0);
    QStringList lines = viewLines();
    ASSERT_EQ(lines.size(), 2) << lines.join("|").toStdString();
    // Each line is a bracketed header split by " - ", then two spaces, then the message.
    QRegularExpression form(R"(^\[[^\]]+ - [^\]]+\]  (three|zero)$)");
    EXPECT_TRUE(form.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("]  three"));
    EXPECT_TRUE(lines[1].endsWith("]  zero"));
}

// The view holds up to 501 lines. The 502nd clears it and is kept as the only line, so the count
// goes 500, 501, then 1.
TEST_F(MainWindowTest, ViewKeepsAtMost501Lines) {
    frmMain->puClearClick();
    for (int i = 1; i <= 500; ++i) frmMain->ServiceLog(nullptr, "line " + std::to_string(i), 0);
    EXPECT_EQ(frmMain->LogLineCount(), 500);
    frmMain->ServiceLog(nullptr, "line 501", 0);
    EXPECT_EQ(frmMain->LogLineCount(), 501);
    frmMain->ServiceLog(nullptr, "line 502", 0);
    ASSERT_EQ(frmMain->LogLineCount(), 1);
    EXPECT_TRUE(viewLines()[0].endsWith("]  line 502"));
}

TEST_F(MainWindowTest, LogFileIsCreatedByTheFirstLineAndAppendedTo) {
    // The log file lives in the temp folder and must not exist until a line is logged.
    std::string path = tmp.path() + "tavrin.log";
    ServerInformation->LogFile = path;
    ServerInformation->LogLevel = 8;
    EXPECT_FALSE(std::filesystem::exists(path));
    // Level 5 is within LogLevel 8, so this line is both shown and written, and writing it creates
    // the file.
    frmMain->ServiceLog(nullptr, "first", 5);
    frmMain->FlushLog();
    ASSERT_TRUE(std::filesystem::exists(path));
    // Level 8 equals LogLevel and is kept; level 9 is above it, so it is neither shown nor
    // written. The exact comparison below proves the second point.
    frmMain->ServiceLog(nullptr, "second \xE5\xBE\x8C", 8);
    frmMain->ServiceLog(nullptr, "not shown", 9);
    QStringList view = viewLines();
    std::string text = slurp(path);
    ASSERT_GE(view.size(), 2);
    // The file must equal the last two view lines, each ending in a newline. Only "first" and
    // "second" are written, with the raw bytes unchanged.
    std::string expected = view[view.size() - 2].toStdString() + "\n" + view.back().toStdString() + "\n";
    EXPECT_EQ(text, expected) << "the file holds exactly the lines shown, bytes as logged";

    // An existing file is appended to, never emptied.
    std::ofstream(path, std::ios::trunc) << "older\n";
    frmMain->ServiceLog(nullptr, "third", 0);
    frmMain->FlushLog();
    EXPECT_EQ(slurp(path).rfind("older\n[", 0), 0u);
}

// A flood of lines costs the view and the file one step each, not one per
// line, and what they show is what line-by-line logging would have shown.
TEST_F(MainWindowTest, LoggedLinesReachViewAndFileInBatches) {
    std::string path = tmp.path() + "batch.log";
    ServerInformation->LogFile = path;
    ServerInformation->LogLevel = 8;
    frmMain->ServiceLog(nullptr, "cleared before it is shown", 0);
    frmMain->puClearClick();
    EXPECT_EQ(frmMain->LogLineCount(), 0) << "Clear takes the queued lines too";
    int updates = 0;
    // Counts every change to the view's document, so batching can be measured.
    QObject::connect(frmMain->reLog->document(), &QTextDocument::contentsChange, frmMain,
                     [&](int, int, int) { ++updates; });
    // Counts write steps to the log file; only the difference from this starting value is checked.
    const std::uint64_t writes = frmMain->LogFileWrites();
    for (int i = 1; i <= 1000; ++i) frmMain->ServiceLog(nullptr, "line " + std::to_string(i), 8);
    EXPECT_EQ(frmMain->LogLineCount(), 499) << "the view emptied at line 502";
    // The batches are delivered later by the event loop, so the test waits for the view and the
    // file to catch up.
    ASSERT_TRUE(waitFor([&] { return frmMain->reLog->document()->blockCount() == 499; }));
    ASSERT_TRUE(waitFor([&] { return frmMain->LogFileWrites() > writes; }));
    EXPECT_LE(updates, 4) << "a clear and an insert, not a change per line";
    EXPECT_EQ(frmMain->LogFileWrites(), writes + 1);
    const QStringList view = viewLines();
    ASSERT_EQ(view.size(), 499);
    EXPECT_TRUE(view.first().endsWith("]  line 502"));
    EXPECT_TRUE(view.last().endsWith("]  line 1000"));
    const std::string text = slurp(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1001);
    EXPECT_LT(text.find("]  cleared before"), text.find("]  line 1\n"));
    EXPECT_LT(text.find("]  line 999\n"), text.find("]  line 1000\n"));
}

// Lines still queued when the window goes reach the file.
TEST_F(MainWindowTest, QueuedLinesReachTheFileAtTheEnd) {
    std::string path = tmp.path() + "end.log";
    ServerInformation->LogFile = path;
    // Both lines are still only queued when forms.reset destroys the window. The file must hold
    // them afterwards, with "one" followed directly by the next line's header.
    frmMain->ServiceLog(nullptr, "one", 0);
    frmMain->ServiceLog(nullptr, "two", 0);
    forms.reset();
    const std::string text = slurp(path);
    EXPECT_NE(text.find("]  one\n["), std::string::npos) << text;
    EXPECT_NE(text.find("]  two\n"), std::string::npos) << text;
}

TEST_F(MainWindowTest, LogFileInAMissingFolderCostsOnlyTheFile) {
    // Closes and counts any message box, so the test can show that none appears.
    ModalHandler anyMessage("ShowMessage", [](QWidget* w) { w->close(); });
    // The folder does not exist, so the log file cannot be opened. The view must still get the
    // line.
    std::string path = tmp.path() + "no/such/folder/tavrin.log";
    ServerInformation->LogFile = path;
    frmMain->puClearClick();
    frmMain->ServiceLog(nullptr, "still shown", 0);
    // A predicate that never holds makes waitFor simply run events for 50; its result is ignored.
    waitFor([] { return false; }, 50);  // give a message box the chance to appear
    EXPECT_EQ(frmMain->LogLineCount(), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(anyMessage.count(), 0);
}

// Rich text is chosen only by a final ".rtf" extension in any letter case: "b.RtF" is rich and
// "d.rtf.txt" is plain.
TEST_F(MainWindowTest, SavedLogIsRichTextOnlyForRtfNames) {
    frmMain->puClearClick();
    // Braces and backslash are special in RTF, and the non-ASCII character cannot be written raw.
    // Both kinds of escaping are checked below.
    frmMain->ServiceLog(nullptr, "plain {brace} back\\slash \xE4\xB8\xAD", 0);
    frmMain->ServiceLog(nullptr, "second", 0);
    QStringList lines = viewLines();
    // The plain output is the view lines, each followed by a newline.
    std::string plain = lines[0].toStdString() + "\n" + lines[1].toStdString() + "\n";

    struct Case {
        const char* name;
        bool rich;
    };
    for (Case c : {Case{"a.rtf", true}, Case{"b.RtF", true}, Case{"c.txt", false}, Case{"noext", false},
                   Case{"d.rtf.txt", false}}) {
        std::string path = tmp.path() + c.name;
        ASSERT_TRUE(frmMain->SaveLogToFile(QString::fromStdString(path))) << c.name;
        std::string text = slurp(path);
        if (c.rich) {
            EXPECT_EQ(text.rfind("{\\rtf1", 0), 0u) << c.name;
            EXPECT_NE(text.find("plain \\{brace\\} back\\\\slash \\u20013?\\par"), std::string::npos) << text;
            EXPECT_NE(text.find("]  second\\par"), std::string::npos);
        } else {
            EXPECT_EQ(text, plain) << c.name;
        }
    }
    // Saving into a missing folder returns false.
    EXPECT_FALSE(frmMain->SaveLogToFile(QString::fromStdString(tmp.path() + "missing/x.txt")));
}

TEST_F(MainWindowTest, SaveMenuWritesThroughItsDialog) {
    frmMain->puClearClick();
    frmMain->ServiceLog(nullptr, "through the dialog", 0);
    std::string path = tmp.path() + "saved";
    QString title;
    QStringList filters;
    // The handler fills in the file dialog named SaveDialog1: it sets the folder and a bare file
    // name, then calls accept as if OK were pressed.
    ModalHandler h("SaveDialog1", [&](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        title = d->windowTitle();
        filters = d->nameFilters();
        d->setDirectory(QString::fromStdString(tmp.path()));
        d->findChild<QLineEdit*>("fileNameEdit")->setText("saved");
        QMetaObject::invokeMethod(d, "accept");
    });
    frmMain->puSaveClick();
    EXPECT_EQ(h.count(), 1);
    EXPECT_EQ(title, "Save Tavrin Log");
    EXPECT_EQ(filters, (QStringList{"Text File (*.txt)", "Rich Text File (*.rtf)"}));
    // A name with no extension gets ".txt", the first filter, and is saved as plain text.
    EXPECT_NE(slurp(path + ".txt").find("]  through the dialog\n"), std::string::npos)
        << "a name without extension gets .txt and plain text";
    frmMain->puClearClick();
    EXPECT_EQ(frmMain->LogLineCount(), 0);
}

// --- status lights -------------------------------------------------------------------

TEST_F(MainWindowTest, LightsHintsAndLabelsFollowEachService) {
    // The real services reported their start already.
    EXPECT_EQ(frmMain->shapeStatusSmtpServer->brushColor(), Lime);
    EXPECT_EQ(frmMain->shapeStatusSmtpAgent->brushColor(), Lime);
    EXPECT_EQ(frmMain->shapeStatusPop3Server->brushColor(), Lime);
    EXPECT_EQ(frmMain->lblSmtpConn->text(), "Smtp:0");

    // Each row ties a service's sender to its light, label and Active menu item, and gives the
    // hint and label texts expected at 0 and at 3 open items.
    struct Row {
        void* sender;
        TShape* light;
        QLabel* label;
        QAction* item;
        const char* hint0;
        const char* label0;
        const char* hint3;
        const char* label3;
    };
    Row rows[] = {
        {frmMain->SmtpServer(), frmMain->shapeStatusSmtpServer, frmMain->lblSmtpConn, frmMain->mnuASMTPServer,
         "SMTP Server, 0 open connections.", "Smtp:0", "SMTP Server, 3 open connections.", "Smtp:3"},
        {frmMain->SmtpAgent(), frmMain->shapeStatusSmtpAgent, frmMain->lblAgentConn, frmMain->mnuASMTPAgent,
         "SMTP Agent, 0 open messages.", "Agent:0", "SMTP Agent, 3 open messages.", "Agent:3"},
        {frmMain->Pop3Server(), frmMain->shapeStatusPop3Server, frmMain->lblPop3Conn, frmMain->mnuAPOP3Server,
         "POP3 Server, 0 open connections.", "Pop3:0", "POP3 Server, 3 open connections.", "Pop3:3"},
    };
    for (const Row& r : rows) {
        // ServiceStatus(sender, active, count): inactive turns the light red and unchecks the
        // item; active turns it lime and checks it. The count appears in both the hint and the
        // label.
        frmMain->ServiceStatus(r.sender, false, 0);
        EXPECT_EQ(r.light->brushColor(), Red);
        EXPECT_EQ(r.light->toolTip(), r.hint0);
        EXPECT_EQ(r.label->text(), r.label0);
        EXPECT_FALSE(r.item->isChecked());
        frmMain->ServiceStatus(r.sender, true, 3);
        EXPECT_EQ(r.light->brushColor(), Lime);
        EXPECT_EQ(r.light->toolTip(), r.hint3);
        EXPECT_EQ(r.label->text(), r.label3);
        EXPECT_TRUE(r.item->isChecked());
    }
    // Only the sender's address is compared, so a pointer to any other object matches no service.
    int other;
    frmMain->ServiceStatus(&other, false, 9);
    EXPECT_EQ(frmMain->lblSmtpConn->text(), "Smtp:3") << "another sender changes nothing";

    // Four digits and more: each label whole, clear of the light after it.
    for (const Row& r : rows) frmMain->ServiceStatus(r.sender, true, 1234);
    // Each label must be at least as wide as its text needs. The first two must also end before
    // the next row's light; the third has no row after it.
    for (int i = 0; i < 3; ++i) {
        QLabel* l = rows[i].label;
        EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
        if (i < 2) {
            EXPECT_LT(l->geometry().right(), rows[i + 1].light->x()) << l->text().toStdString();
        }
    }
}

TEST_F(MainWindowTest, ConnectionsCountAndTheSweepClosesIdleOnes) {
    // A real client connection to the SMTP port. The count label is updated as the server accepts
    // it.
    int fd = connectTo(smtpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([] { return frmMain->lblSmtpConn->text() == "Smtp:1"; }));
    EXPECT_EQ(frmMain->shapeStatusSmtpServer->toolTip(), "SMTP Server, 1 open connections.");
    char greeting[256];
    // Reads without blocking until the server's greeting arrives.
    ASSERT_TRUE(waitFor([&] { return recv(fd, greeting, sizeof greeting, MSG_DONTWAIT) > 0; }));
    // The greeting's send is the session's first activity.
    ASSERT_TRUE(waitFor([] { return frmMain->SmtpServer()->Connection(0)->LastActivity() > 0; }));

    // Swept right away, the session is not yet past the timeout and stays open.
    frmMain->TimerInactivityTimer();
    EXPECT_EQ(frmMain->SmtpServer()->ConnectionCount(), 1) << "not idle yet";
    // Freezes the clock at the present moment so that advanceNow can move it. TearDown removes the
    // override.
    platform::setNowOverride(platform::Now());
    // Adds 15 * 0.00069 + 0.0001 = 0.01045 to the frozen time.
    platform::advanceNow(15 * 0.00069 + 0.0001);  // past the 15-minute timeout
    frmMain->TimerInactivityTimer();
    // Now the sweep closes the session, the label drops to 0 and the reason is logged.
    EXPECT_EQ(frmMain->SmtpServer()->ConnectionCount(), 0);
    EXPECT_EQ(frmMain->lblSmtpConn->text(), "Smtp:0");
    EXPECT_TRUE(viewLines().join('\n').contains("Closing due to inactivity (15 minutes)."));
    close(fd);
}

TEST_F(MainWindowTest, ActiveMenuTogglesEachService) {
    // Each trigger of a checked item toggles its service, and the check mark follows whether the
    // service is actually running.
    frmMain->mnuASMTPServer->trigger();
    EXPECT_FALSE(frmMain->SmtpServer()->IsListening());
    EXPECT_FALSE(frmMain->mnuASMTPServer->isChecked());
    frmMain->mnuASMTPServer->trigger();
    EXPECT_TRUE(frmMain->SmtpServer()->IsListening());
    EXPECT_TRUE(frmMain->mnuASMTPServer->isChecked());

    frmMain->mnuASMTPAgent->trigger();
    EXPECT_FALSE(frmMain->SmtpAgent()->IsActive());
    // With the agent stopped, its label reads 0.
    EXPECT_EQ(frmMain->lblAgentConn->text(), "Agent:0");
    frmMain->mnuAPOP3Server->trigger();
    EXPECT_FALSE(frmMain->Pop3Server()->IsListening());
    EXPECT_EQ(frmMain->shapeStatusPop3Server->brushColor(), Red);

    // A start that fails (the port is taken) leaves the mark unchecked.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(pop3Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    // The start fails. The item stays unchecked and the log names the address and port that could
    // not be bound.
    frmMain->mnuAPOP3Server->trigger();
    EXPECT_FALSE(frmMain->Pop3Server()->IsListening());
    EXPECT_FALSE(frmMain->mnuAPOP3Server->isChecked());
    EXPECT_TRUE(viewLines().join('\n').contains(
        QString("Can't Bind to 127.0.0.1:%1").arg(pop3Port)));
    close(blocker);
}

TEST_F(MainWindowTest, QueueRequestFromRoutingRunsTheAgentAfterwards) {
    // One queue file with a minimal header gives the agent exactly one message to service.
    std::filesystem::create_directories(ServerInformation->QueuePath);
    std::ofstream(ServerInformation->QueuePath + "12345.que") << "[Reverse Path]\r\n";
    frmMain->puClearClick();
    // PostServiceQueueNow only posts the request. Nothing is logged until the event loop delivers
    // it to the main window, which is why the test waits.
    PostServiceQueueNow();
    EXPECT_EQ(frmMain->LogLineCount(), 0) << "posted, not run inside the call";
    ASSERT_TRUE(waitFor([] { return viewLines().join('\n').contains("Servicing 1 queued messages..."); }));
}

// --- menus ------------------------------------------------------------------------

TEST_F(MainWindowTest, MenuCaptionsStandAsGiven) {
    struct Item {
        const char* name;
        const char* caption;
    };
    // Captions are compared exactly, after reading the literals as UTF-8, including any "&"
    // mnemonic marks and trailing spaces.
    for (Item i : {Item{"mnuFile", "&F 檔案"}, Item{"mnuFExit", "&X 離開"}, Item{"mnuActive", "&V 啟動 "},
                   Item{"mnuASMTPServer", "SMTP &S 服務"}, Item{"mnuASMTPAgent", "SMTP &A 管制服務"},
                   Item{"mnuAPOP3Server", "&POP3 服務"},
                   Item{"mnuAServiceQueueNow", "&Q 傳送停在外寄儲列中的郵件"},
                   Item{"mnuSettings", "&S 設定"}, Item{"mnuSGeneral", "&G 一般設定..."},
                   Item{"mnuSSMTPServer", "SMTP &S 服務設定..."}, Item{"mnuSSMTPAgent", "SMTP &A 管制服務設定..."},
                   Item{"mnuSPOP3Server", "&POP3 服務設定..."}, Item{"mnuAccounts", "&A 帳號"},
                   Item{"mnuAManageUsers", "管理 &U 使用者帳號..."},
                   Item{"mnuAManageMailLists", "管理 EMail &L 名冊..."},
                   Item{"mnuAManageAliases", "管理 &A 別名..."}, Item{"mnuHelp", "&H 求助"},
                   Item{"mnuHFirstTime", "First Timers Read This !"}, Item{"mnuHManual", "&Manual..."},
                   Item{"mnuHHelpFile", "Help File..."}, Item{"mnuHWebSite", "&Web Site..."},
                   Item{"mnuHLicense", "&License..."}, Item{"mnuHAbout", "&About..."},
                   Item{"mnuHEMailtheAuthor", "E-Mail the Author..."}, Item{"puClear", "Clear"},
                   Item{"puSave", "Save..."}, Item{"puTrayRestore", "Restore"},
                   Item{"puTrayTerminate", "Terminate"}}) {
        QAction* a = frmMain->findChild<QAction*>(i.name);
        ASSERT_NE(a, nullptr) << i.name;
        EXPECT_EQ(a->text(), QString::fromUtf8(i.caption)) << i.name;
    }
    // Exit carries Alt+F4 as its shortcut.
    EXPECT_EQ(frmMain->mnuFExit->shortcut(), QKeySequence(Qt::ALT | Qt::Key_F4));
    EXPECT_TRUE(frmMain->N1->isSeparator());
    EXPECT_TRUE(frmMain->N3->isSeparator());
}

// A settings dialog's OK saves the settings file, Cancel does not; an account
// manager saves it however it closes (aliases live in that file).
TEST_F(MainWindowTest, SettingsAndAccountMenusSaveTheFileAsTheyShould) {
    const std::string ini = ServerInformation->IniFileName();
    // Builds a handler that clicks the named button. The ASSERT inside returns only from the
    // handler, not from the test.
    auto clickOn = [](const char* button) {
        return [button](QWidget* w) {
            auto* b = w->findChild<QPushButton*>(button);
            ASSERT_NE(b, nullptr) << button;
            b->click();
        };
    };
    // Removing the file first means its existence afterwards shows whether the dialog saved it.
    std::filesystem::remove(ini);
    {
        ModalHandler cancel("frmSettings_SmtpAgent", clickOn("btnCancel"));
        frmMain->mnuSSMTPAgent->trigger();
        EXPECT_EQ(cancel.count(), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(ini));
    {
        ModalHandler ok("frmSettings_SmtpAgent", clickOn("btnOK"));
        frmMain->mnuSSMTPAgent->trigger();
        EXPECT_EQ(ok.count(), 1);
    }
    EXPECT_TRUE(std::filesystem::exists(ini));

    std::filesystem::remove(ini);
    {
        // The alias manager is closed with its Close button and must still write the settings
        // file.
        ModalHandler close("frmManageAliases", clickOn("btnClose"));
        frmMain->mnuAManageAliases->trigger();
        EXPECT_EQ(close.count(), 1);
    }
    EXPECT_TRUE(std::filesystem::exists(ini));
}

TEST_F(MainWindowTest, HelpItemsFollowTheFilesInTheBaseFolder) {
    // The Manual and Help File items are enabled only when their files exist in the base folder.
    // They are checked again at each showing of the Help menu, which emitting aboutToShow stands
    // in for.
    frmMain->mnuHelpClick();
    EXPECT_FALSE(frmMain->mnuHManual->isEnabled());
    EXPECT_FALSE(frmMain->mnuHHelpFile->isEnabled());
    // A manual file alone enables Manual but not Help File.
    std::ofstream(ServerInformation->BasePath + "tavrin.doc") << "manual";
    emit frmMain->mnuHelp->aboutToShow();
    EXPECT_TRUE(frmMain->mnuHManual->isEnabled());
    EXPECT_FALSE(frmMain->mnuHHelpFile->isEnabled());
}

TEST_F(MainWindowTest, FirstTimersItemOpensModelessWindowsThatFreeThemselves) {
    // Each trigger opens a separate non-modal first-start window as a child of the main window.
    frmMain->mnuHFirstTime->trigger();
    frmMain->mnuHFirstTime->trigger();
    QList<TfrmFirstTime*> open = frmMain->findChildren<TfrmFirstTime*>();
    ASSERT_EQ(open.size(), 2);
    EXPECT_FALSE(open[0]->isModal());
    // QPointer becomes null once its window is deleted. Deletion happens later in the event loop,
    // hence the waits.
    QPointer<TfrmFirstTime> a = open[0], b = open[1];
    // Closing one window deletes only that window; the other stays open until it is closed too.
    a->btnClose->click();
    ASSERT_TRUE(waitFor([&] { return a.isNull(); }));
    EXPECT_FALSE(b.isNull());
    b->close();
    ASSERT_TRUE(waitFor([&] { return b.isNull(); }));
}

// --- closing -----------------------------------------------------------------------

TEST_F(MainWindowTest, CloseQuestionNoKeepsTheServerRunning) {
    // Cancel is the "no" answer: the window stays open and the services keep running.
    ModalHandler h("frmCloseQuery", [](QWidget* w) { w->findChild<QPushButton*>("btnCancel")->click(); });
    frmMain->mnuFExitClick();
    EXPECT_EQ(h.count(), 1);
    EXPECT_FALSE(frmMain->IsClosed());
    EXPECT_TRUE(frmMain->isVisible());
    EXPECT_TRUE(frmMain->SmtpServer()->IsListening());
}

TEST_F(MainWindowTest, CloseQuestionYesShutsTheServicesDown) {
    int closedCalls = 0;
    // The hook must run exactly once when the window really closes. It is reset right after the
    // trigger, because it refers to a local counter.
    MainFormClosed = [&] { ++closedCalls; };
    // Yes closes the window and stops all three services.
    ModalHandler h("frmCloseQuery", [](QWidget* w) { w->findChild<QPushButton*>("btnYes")->click(); });
    frmMain->puTrayTerminate->trigger();
    MainFormClosed = nullptr;
    EXPECT_EQ(h.count(), 1);
    EXPECT_TRUE(frmMain->IsClosed());
    EXPECT_EQ(closedCalls, 1);
    EXPECT_FALSE(frmMain->isVisible());
    EXPECT_FALSE(frmMain->SmtpServer()->IsListening());
    EXPECT_FALSE(frmMain->Pop3Server()->IsListening());
    EXPECT_FALSE(frmMain->SmtpAgent()->IsActive());
    std::string ini = guitest::basePath() + "Tavrin.ini";
    // The settings file is read before the forms are destroyed and compared after, to show that
    // shutting down does not write it.
    std::string before = slurp(ini);
    forms.reset();
    EXPECT_EQ(slurp(ini), before) << "the settings file is not written at exit";
}

TEST_F(MainWindowTest, EnterInTheCloseQuestionMinimisesWithoutTray) {
    QWidget* focus = nullptr;
    // Sends Return to whichever widget has focus. The Minimize button has focus by default, so
    // Enter minimizes.
    ModalHandler h("frmCloseQuery", [&](QWidget* w) {
        focus = w->focusWidget();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(focus ? focus : w, &press);
    });
    frmMain->Close();
    EXPECT_EQ(h.count(), 1);
    EXPECT_EQ(focus, frmCloseQuery->btnMinimize);
    EXPECT_FALSE(frmMain->IsClosed());
    // With no tray icon, minimizing leaves the window iconic but visible.
    EXPECT_TRUE(frmMain->isMinimized());
    EXPECT_TRUE(frmMain->isVisible()) << "without an icon the task-bar entry stays";
}

TEST_F(MainWindowTest, MinimiseWithTrayLeavesOnlyTheIcon) {
    TrayIconAvailable = [] { return true; };
    // Calling the tray timer directly with a tray available puts the icon up before the close
    // question is asked.
    frmMain->TimerTrayTimer();
    ASSERT_TRUE(frmMain->TrayIconShown());
    // With the icon shown, Minimize hides the window completely. Restore from the tray menu then
    // shows it normal-sized again.
    ModalHandler h("frmCloseQuery", [](QWidget* w) { w->findChild<QPushButton*>("btnMinimize")->click(); });
    frmMain->Close();
    EXPECT_FALSE(frmMain->IsClosed());
    EXPECT_FALSE(frmMain->isVisible()) << "no window and no task-bar entry";
    EXPECT_TRUE(frmMain->TrayIconShown());
    frmMain->puTrayRestore->trigger();
    EXPECT_TRUE(frmMain->isVisible());
    EXPECT_FALSE(frmMain->isMinimized());
}

TEST_F(MainWindowTest, SessionEndClosesWithoutTheQuestion) {
    ModalHandler h("frmCloseQuery", [](QWidget* w) { w->findChild<QPushButton*>("btnCancel")->click(); });
    // The end-of-session query returns 1 and closes at once, without asking the close question;
    // the handler is never run.
    intptr_t r = platform::loop().send(frmMain->Handle(), WM_QUERYENDSESSION);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(h.count(), 0);
    EXPECT_TRUE(frmMain->ForceClose());
    EXPECT_TRUE(frmMain->IsClosed());
    EXPECT_FALSE(frmMain->SmtpServer()->IsListening());
}

// --- picture ------------------------------------------------------------------------

TEST_F(MainWindowTest, ScreenshotOfTheMainWindow) {
    // Fixed log lines and one open SMTP connection make the picture stable. The menu bar is sized
    // before the window is rendered into a pixmap.
    frmMain->puClearClick();
    frmMain->ServiceLog(nullptr, "Tavrin SMTP/POP3 Server started.", 0);
    frmMain->ServiceLog(nullptr, "<SMTP ID 1> Accepted 127.0.0.1", 0);
    frmMain->FlushLog();
    frmMain->ServiceStatus(frmMain->SmtpServer(), true, 1);
    frmMain->menuBar()->adjustSize();
    QPixmap shot = frmMain->grab();
    std::string path = std::string(TAVRIN_BINARY_DIR) + "/tavrin-main-window.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
    // A PNG of more than 1000 bytes shows that something was actually drawn.
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
}
