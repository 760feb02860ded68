#pragma once

#include "session/Models.h"

#include <QLabel>
#include <QUuid>
#include <QWidget>

#include <optional>

class QVariantAnimation;

// How a bubble looks: its rich text, fonts, colours and sizes. The list paints
// bubbles from it, and the label laid over a bubble under the mouse (for text
// selection and links) uses the same text and width, so that nothing moves.
namespace BubbleStyle {
constexpr int kMaxWidth = 280; // the bubble
constexpr int kPaddingX = 12;  // left and right, inside the bubble
constexpr int kPaddingY = 8;   // top and bottom
constexpr int kSideSpace = 40; // at least this much on the other side
constexpr int kRadius = 14;
constexpr int kTextMaxWidth = kMaxWidth - 2 * kPaddingX;

// Links carry the role's link colour inline: rich text otherwise paints them in the
// application's link colour, whatever the palette of the view.
QString html(ChatMessage::Role role, const QString& content, const QPalette& palette);
QFont font(const QFont& base);
QColor fill(ChatMessage::Role role, const QPalette& palette);
QColor textColor(ChatMessage::Role role, const QPalette& palette);
QColor linkColor(ChatMessage::Role role, const QPalette& palette);
} // namespace BubbleStyle

// The text of one bubble as a selectable label whose links go to LinkRouter; laid
// over the bubble the mouse is on.
// Its links are reached from the keyboard too: Tab goes to the first link (Shift+Tab
// to the last), from link to link, then on out of the bubble; Return, Enter or Space
// opens the link that has the focus. For screen readers each link is a child of the
// label, with the link role, and the one the focus is on is the label's focus.
class BubbleLabel : public QLabel {
    Q_OBJECT
public:
    // A link of the text: where it stands in the label's text, and where it leads.
    struct Link {
        int start = 0;
        int end = 0;
        QString href;
        QString text;
    };

    BubbleLabel(ChatMessage::Role role, QWidget* parent = nullptr);
    void setContent(const QString& content);
    const QList<Link>& links() const;
    // The link the keyboard is on, or -1.
    int focusedLink() const;
    // Moves the keyboard to link `index` (selected, as the label shows it).
    void focusLink(int index);

protected:
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ChatMessage::Role role_;
    QString content_;
    mutable std::optional<QList<Link>> links_;
};

// Three dots in an assistant bubble, pulsing while a reply is being produced.
class TypingIndicator : public QWidget {
    Q_OBJECT
public:
    explicit TypingIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    double phase() const { return phase_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    double phase_ = 0;
    QVariantAnimation* animation_ = nullptr;
};

// What the list shows while the conversation is empty.
class EmptyConversation : public QWidget {
    Q_OBJECT
public:
    explicit EmptyConversation(QWidget* parent = nullptr);
};
