// The log: the view with its 501-line rule, the optional log file, and
// saving the view as plain or rich text.
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include "DataU1.h"
#include "Forms.h"
#include "Main.h"
#include "UtilU1.h"
#include "platform/Clock.h"

namespace {

constexpr int MaxLogLines = 500;
// How often the view takes the queued lines: a few times a second, so that
// a flood of lines costs the view a bounded number of updates.
constexpr int LogViewIntervalMs = 200;

// Log text is bytes; shown as UTF-8 when it is that, else byte for byte.
QString DisplayText(const std::string& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!utf8.hasError()) return s;
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Appends the lines to the log file in one write, creating the file when it
// is missing. An existing file is never emptied, and a failure is silent:
// the log file must never cost the service that logged anything.
bool AppendToLogFile(const std::string& path, const std::string& lines) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ssize_t r = ::write(fd, lines.data(), lines.size());
    (void)r;
    ::close(fd);
    return true;
}

QByteArray RichText(const QStringList& lines) {
    QByteArray out = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss MS Sans Serif;}}\\uc1\\pard\\f0\\fs16\n";
    for (const QString& line : lines) {
        for (QChar ch : line) {
            char16_t u = ch.unicode();
            if (u == '\\' || u == '{' || u == '}') {
                out += '\\';
                out += static_cast<char>(u);
            } else if (u == '\t') {
                out += "\\tab ";
            } else if (u >= 0x20 && u < 0x80) {
                out += static_cast<char>(u);
            } else if (u >= 0x80) {
                out += "\\u" + QByteArray::number(static_cast<qint16>(u)) + '?';
            }
        }
        out += "\\par\n";
    }
    out += "}\n";
    return out;
}

}  // namespace

int TfrmMain::LogLineCount() const {
    const int queued = static_cast<int>(FLogViewQueue.size());
    if (FLogViewClear) return queued;
    QTextDocument* d = reLog->document();
    return (d->isEmpty() ? 0 : d->blockCount()) + queued;
}

void TfrmMain::ServiceLog(void*, const std::string& Text, int Level) {
    if (!ServerInformation || ServerInformation->LogLevel < Level) return;
    QueueLogLine("[" + DateToStr(platform::Now()) + " - " + TimeToStr(platform::Now()) + "]  " + Text);
}

void TfrmMain::QueueLogLine(std::string line) {
    if (!FLogViewTimer) {
        FLogViewTimer = new QTimer(this);
        FLogViewTimer->setSingleShot(true);
        FLogViewTimer->setInterval(LogViewIntervalMs);
        connect(FLogViewTimer, &QTimer::timeout, this, &TfrmMain::FlushLogView);
        // The file gets what one turn of the loop logged as soon as the
        // turn has ended: a crash loses at most that.
        FLogFileTimer = new QTimer(this);
        FLogFileTimer->setSingleShot(true);
        FLogFileTimer->setInterval(0);
        connect(FLogFileTimer, &QTimer::timeout, this, &TfrmMain::FlushLogFile);
    }
    const std::string& path = ServerInformation->LogFile;
    if (!path.empty()) {
        if (path != FLogFilePath) {
            FlushLogFile();
            FLogFilePath = path;
        }
        FLogFileQueue += line;
        FLogFileQueue += '\n';
        if (!FLogFileTimer->isActive()) FLogFileTimer->start();
    }
    // A view of more than 500 lines is emptied before the next line: lines
    // queued for it would go with it, so they go now.
    if (LogLineCount() > MaxLogLines) {
        FLogViewQueue.clear();
        FLogViewClear = true;
    }
    FLogViewQueue.push_back(std::move(line));
    if (!FLogViewTimer->isActive()) FLogViewTimer->start();
}

void TfrmMain::FlushLog() {
    FlushLogView();
    FlushLogFile();
}

void TfrmMain::FlushLogView() {
    if (FLogViewTimer) FLogViewTimer->stop();
    if (FLogViewClear) {
        reLog->clear();
        FLogViewClear = false;
    }
    if (FLogViewQueue.empty()) return;
    QString text;
    bool first = reLog->document()->isEmpty();
    for (const std::string& line : FLogViewQueue) {
        if (!first) text += '\n';
        first = false;
        text += DisplayText(line);
    }
    FLogViewQueue.clear();
    // The view follows the end unless the user has scrolled away from it.
    QScrollBar* bar = reLog->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    QTextCursor c(reLog->document());
    c.movePosition(QTextCursor::End);
    c.insertText(text);
    if (atEnd) bar->setValue(bar->maximum());
}

void TfrmMain::FlushLogFile() {
    if (FLogFileTimer) FLogFileTimer->stop();
    if (FLogFileQueue.empty()) return;
    if (AppendToLogFile(FLogFilePath, FLogFileQueue)) ++FLogFileWrites;
    FLogFileQueue.clear();
}

// Lines queued for the view were logged before the Clear: they go with it.
void TfrmMain::puClearClick() {
    FLogViewQueue.clear();
    FLogViewClear = false;
    reLog->clear();
}

bool TfrmMain::SaveLogToFile(const QString& fileName) {
    FlushLogView();  // what is saved is what the view holds with its queue
    QStringList lines;
    if (!reLog->document()->isEmpty())
        for (QTextBlock b = reLog->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
    QByteArray out;
    if (QFileInfo(fileName).suffix().toUpper() == "RTF") {
        out = RichText(lines);
    } else {
        for (const QString& l : lines) out += l.toUtf8() + '\n';
    }
    QFile f(fileName);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(out) == out.size() && f.flush();
}

void TfrmMain::puSaveClick() {
    if (SaveDialog1->exec() != QDialog::Accepted || SaveDialog1->selectedFiles().isEmpty()) return;
    QString name = SaveDialog1->selectedFiles().first();
    if (!SaveLogToFile(name)) ShowMessage("Cannot create file \"" + name + "\".", this);
}
