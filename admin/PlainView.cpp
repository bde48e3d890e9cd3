#include "PlainView.h"

#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>

namespace {
// Lines are never broken: they get all the room there is.
constexpr qreal Unbounded = 1e9;
}  // namespace

bool TPlainLayout::LayOut(const QTextBlock& block) const {
    QTextDocument* doc = document();
    const qreal margin = doc->documentMargin();
    QTextLayout* layout = block.layout();
    layout->setTextOption(doc->defaultTextOption());
    qreal y = 0, widest = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(Unbounded);
        line.setPosition(QPointF(margin, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth() + 2 * margin);
    }
    layout->endLayout();
    const int linesBefore = doc->lineCount();
    QTextBlock(block).setLineCount(block.isVisible() ? layout->lineCount() : 0);
    bool changed = doc->lineCount() != linesBefore;
    if (widest > FWidest) {
        FWidest = widest;
        changed = true;
    }
    return changed;
}

// A line laid out as it is first shown may be the widest yet: the views
// hear of it once the step that asked for it has ended, as they may be
// measuring the text right now.
QRectF TPlainLayout::blockBoundingRect(const QTextBlock& block) const {
    if (block.isValid() && block.layout()->lineCount() == 0 && LayOut(block) && !FSizePosted) {
        FSizePosted = true;
        auto* self = const_cast<TPlainLayout*>(this);
        QMetaObject::invokeMethod(
            self,
            [self] {
                self->FSizePosted = false;
                emit self->documentSizeChanged(self->documentSize());
            },
            Qt::QueuedConnection);
    }
    return QPlainTextDocumentLayout::blockBoundingRect(block);
}

QSizeF TPlainLayout::documentSize() const { return QSizeF(FWidest, document()->lineCount()); }

void TPlainLayout::documentChanged(int from, int charsRemoved, int charsAdded) {
    QTextDocument* doc = document();
    const int blocks = doc->blockCount();
    const bool sameBlocks = blocks == FBlocks;
    FBlocks = blocks;
    if (blocks == 1) FWidest = 0;  // emptied, or one line left: measured afresh
    // A change inside one line (a keystroke) is laid out here; every other
    // change only drops the layouts of the lines it touched, which are laid
    // out again when they are shown.
    const QTextBlock first = doc->findBlock(from);
    const QTextBlock last = doc->findBlock(std::max(0, from + charsRemoved + charsAdded - 1));
    if (!sameBlocks || first != last || !first.isValid()) {
        QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
        return;
    }
    const qreal heightBefore = first.layout()->lineCount() ? blockBoundingRect(first).height() : -1;
    first.layout()->clearLayout();
    const bool sized = LayOut(first);
    if (sized) emit documentSizeChanged(documentSize());
    if (sized || blockBoundingRect(first).height() != heightBefore)
        emit update();  // the lines below it moved
    else
        emit updateBlock(first);
}

namespace {
// A text of up to this many lines is emptied at once; a longer one loses
// this many characters at each step of taking it apart.
constexpr int SmallLines = 20000;
constexpr int PieceChars = 64 * 1024;
}  // namespace

TPlainView::TPlainView(QWidget* parent) : QPlainTextEdit(parent) {
    setDocument(NewDocument());
    setLineWrapMode(NoWrap);
    FDispose = new QTimer(this);
    FDispose->setInterval(0);
    connect(FDispose, &QTimer::timeout, this, &TPlainView::DisposeStep);
}

QTextDocument* TPlainView::NewDocument() {
    auto* doc = new QTextDocument(this);
    doc->setDocumentLayout(new TPlainLayout(doc));
    doc->setDefaultFont(font());
    return doc;
}

void TPlainView::Empty() {
    QTextDocument* old = document();
    if (old->blockCount() <= SmallLines) return clear();
    QTextDocument* doc = NewDocument();
    doc->setUndoRedoEnabled(old->isUndoRedoEnabled());
    setDocument(doc);
    emit textChanged();  // as clear() would tell
    old->setUndoRedoEnabled(false);
    FDisposing.push_back(old);
    FDispose->start();
}

void TPlainView::DisposeStep() {
    QTextDocument* doc = FDisposing.front();
    if (doc->characterCount() <= PieceChars) {
        delete doc;
        FDisposing.erase(FDisposing.begin());
        if (FDisposing.empty()) FDispose->stop();
        return;
    }
    QTextCursor c(doc);
    c.setPosition(PieceChars, QTextCursor::KeepAnchor);
    c.removeSelectedText();
}

// The lines do not wrap, so a new width changes none of them: only the
// scroll bars follow the new size.
void TPlainView::resizeEvent(QResizeEvent* e) {
    if (lineWrapMode() != NoWrap) return QPlainTextEdit::resizeEvent(e);
    QResizeEvent sameWidth(e->size(), QSize(e->size().width(), e->oldSize().height()));
    QPlainTextEdit::resizeEvent(&sameWidth);
}
