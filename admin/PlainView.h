// A plain-text view for texts of any size whose lines never wrap (the list
// archive viewer's). The stock plain-text view does two things in one step
// over the whole text: at each change of its width it lays out every line
// anew, and when its widest line gets narrower it looks through every line
// for the new widest. With the lines unwrapped neither is needed: the width
// of the view changes nothing in a line's layout, and the widest line seen
// stays the horizontal extent (it only grows, and starts afresh with an
// emptied text). So a resize costs the lines on screen, and a keystroke its
// own line, whatever the text's size.
#pragma once

#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <vector>

class QTimer;

class TPlainLayout : public QPlainTextDocumentLayout {
    Q_OBJECT
public:
    explicit TPlainLayout(QTextDocument* doc) : QPlainTextDocumentLayout(doc) {}

    void documentChanged(int from, int charsRemoved, int charsAdded) override;
    QRectF blockBoundingRect(const QTextBlock& block) const override;
    QSizeF documentSize() const override;

private:
    // Lays the block out as one unwrapped line per line of text; true when
    // the document's size changed with it.
    bool LayOut(const QTextBlock& block) const;

    mutable qreal FWidest = 0;
    mutable bool FSizePosted = false;
    int FBlocks = 1;
};

// Emptying the view (Empty) costs the same whatever the text's size: a long
// text is handed to an empty document at once and taken apart in pieces
// between other events.
class TPlainView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TPlainView(QWidget* parent = nullptr);

    void Empty();

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QTextDocument* NewDocument();
    void DisposeStep();

    std::vector<QTextDocument*> FDisposing;  // emptied texts, taken apart in pieces
    QTimer* FDispose;
};
