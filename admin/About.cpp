/*
 * Builds the fixed-size About dialog: a title, a version line, a rights line, three pictures,
 * links to the web site, the e-mail address and the license, and a read-only note for the user.
 * Each clickable label or picture sends its clicked signal to a slot. Those slots either open a
 * link through ShellOpen, with a message box when that fails, or run the shared license dialog.
 * The version and web-site texts are not set at construction; showEvent fills them in through
 * FormShow each time the dialog is shown.
 */
#include "About.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "Artwork.h"
#include "Forms.h"
#include "License.h"
#include "Maker.h"
#include "UtilU1.h"
#include "Widgets.h"

namespace {

// The note shown read-only in Memo1 at the bottom of the dialog.
constexpr const char* UserNote =
    "Thank you for running Tavrin.\n\n"
    "Tavrin is a mail server for one machine: it takes mail over SMTP from "
    "users who log in, keeps a mailbox for every local user to fetch over "
    "POP3, runs aliases and mailing lists, and relays the rest of the mail "
    "to the servers of other domains.\n\n"
    "Before you open the server to a network, give it a Server Name and a "
    "DNS server in the General Settings, add your users, and send yourself "
    "a test message.\n\n"
    "Questions, reports of faults and ideas are welcome at the address "
    "below the pictures.";

// Makes a clickable label styled as a link, underlined and blue. The parent passed in owns it
// through Qt's parent-child ownership.
TClickLabel* link(const QString& text, const char* name, QWidget* parent) {
    auto* l = new TClickLabel(text, parent);
    l->setObjectName(name);
    Underline(l);
    l->setStyleSheet("color: blue;");
    return l;
}

}  // namespace

// With CustomizeWindowHint, only the listed hints apply: a title bar, a system menu and a close
// button, and no minimise or maximise button.
TfrmAbout::TfrmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName("frmAbout");
    setWindowTitle("About");

    lblTitle = new QLabel("Tavrin SMTP/POP3 E-Mail Server", this);
    lblTitle->setObjectName("lblTitle");
    QFont f = lblTitle->font();
    f.setBold(true);
    // The title is 1.3 times the default size, so a 9-point default becomes 11.7 points.
    f.setPointSizeF(f.pointSizeF() * 1.3);
    lblTitle->setFont(f);
    // Stays empty until FormShow sets the version text.
    lblVersion = new QLabel(this);
    lblVersion->setObjectName("lblVersion");
    lblRights = new QLabel(MakerRightsLine, this);
    lblRights->setObjectName("lblRights");
    lblRights->setAlignment(Qt::AlignCenter);
    auto* findOut = new QLabel("Find out more at:", this);
    findOut->setObjectName("lblFindOut");
    // Starts without text; FormShow puts MakerWebSite into it on every show.
    lblWebSite = link({}, "lblWebSite", this);
    lblLicense = link("Read License", "lblLicense", this);

    // Clicking the logo goes to the same slot as the web-site label. The author's picture below is
    // a plain QLabel and does nothing when clicked.
    imgTavrin = new TClickLabel({}, this);
    imgTavrin->setObjectName("imgTavrin");
    imgTavrin->setPixmap(TavrinLogo(64));
    imgTavrin->setToolTip("Tavrin on the Web");
    imgSource = new TClickLabel({}, this);
    imgSource->setObjectName("imgSource");
    imgSource->setPixmap(SourceLogo(64));
    imgAuthor = new QLabel(this);
    imgAuthor->setObjectName("imgAuthor");
    imgAuthor->setPixmap(AuthorPicture(64));

    auto* mailMe = new QLabel("EMail Me:", this);
    mailMe->setObjectName("lblEMailMe");
    // Drops the first seven characters of MakerMailLink for display only; a click still opens the
    // whole link.
    lblEMail = link(QString(MakerMailLink).mid(7), "lblEMail", this);

    Memo1 = new QPlainTextEdit(UserNote, this);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    connect(lblLicense, &TClickLabel::clicked, this, &TfrmAbout::lblLicenseClick);
    connect(lblWebSite, &TClickLabel::clicked, this, &TfrmAbout::lblWebSiteClick);
    connect(imgTavrin, &TClickLabel::clicked, this, &TfrmAbout::lblWebSiteClick);
    connect(lblEMail, &TClickLabel::clicked, this, &TfrmAbout::lblEMailClick);
    connect(imgSource, &TClickLabel::clicked, this, &TfrmAbout::imgSourceClick);

    auto* pictures = new QHBoxLayout;
    pictures->addWidget(imgTavrin);
    pictures->addWidget(imgSource);
    pictures->addWidget(imgAuthor);
    pictures->addStretch();
    auto* grid = new QGridLayout;
    grid->addWidget(findOut, 0, 0);
    grid->addWidget(lblWebSite, 0, 1);
    grid->addWidget(mailMe, 1, 0);
    grid->addWidget(lblEMail, 1, 1);
    // Column 1 takes all extra width, so the captions in column 0 keep their natural width.
    grid->setColumnStretch(1, 1);

    auto* v = new QVBoxLayout(this);
    v->addWidget(lblTitle, 0, Qt::AlignHCenter);
    v->addWidget(lblVersion, 0, Qt::AlignHCenter);
    v->addWidget(lblRights);
    v->addSpacing(6);
    v->addLayout(pictures);
    v->addLayout(grid);
    v->addWidget(lblLicense, 0, Qt::AlignLeft);
    // Stretch factor 1 lets the note take whatever height the fixed size leaves over.
    v->addWidget(Memo1, 1);
    // A fixed dialog border with the system menu: no resize, no maximise.
    setFixedSize(420, 440);
}

// FormShow runs before the base handler, so the texts are in place when the dialog appears.
void TfrmAbout::showEvent(QShowEvent* e) {
    FormShow();
    QDialog::showEvent(e);
}

void TfrmAbout::FormShow() {
    lblVersion->setText("Version: 1.4.0.0");
    lblWebSite->setText(MakerWebSite);
}

// The license dialog is a shared global; when it does not exist, the click does nothing.
void TfrmAbout::lblLicenseClick() {
    if (frmLicense) frmLicense->exec();
}

void TfrmAbout::lblWebSiteClick() {
    if (!ShellOpen(MakerWebSite)) ShowMessage(QString("Can't open web browser to ") + MakerWebSite, this);
}

void TfrmAbout::lblEMailClick() {
    if (!ShellOpen(MakerMailLink)) ShowMessage(QString("Can't open EMailer to ") + MakerMailLink, this);
}

void TfrmAbout::imgSourceClick() {
    if (!ShellOpen(MakerSourceSite)) ShowMessage(QString("Can't open web browser to ") + MakerSourceSite, this);
}
