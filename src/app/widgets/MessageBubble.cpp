/*
 * Draws the chat's messages. BubbleStyle gives each role its HTML, font and colours; BubbleLabel
 * shows one message as rich text, finds its links only when asked, lets Tab and Shift+Tab step
 * through them, and opens them through LinkRouter. BubbleAccessible and BubbleLinkAccessible
 * present a label and each of its links to screen readers, reading the label's links() and
 * focusedLink(). TypingIndicator paints a bubble of three dots that pulse while it is shown, and
 * EmptyConversation lays out a symbol, a title and a sending hint.
 */
#include "app/widgets/MessageBubble.h"

#include "platform/Tasks.h"

#include "app/LinkRouter.h"
#include "app/MessageMarkdown.h"
#include "platform/Localization.h"
#include "platform/widgets/AccessiblePart.h"
#include "platform/widgets/SymbolIcon.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

namespace {

// The window text colour at 12% alpha, so the fill darkens a light theme and lightens a dark one.
QColor assistantFill(const QPalette& palette) {
    QColor fill = palette.color(QPalette::WindowText);
    fill.setAlphaF(0.12f);
    return fill;
}

} // namespace

namespace BubbleStyle {

// User messages pass through as userHtml renders them. In assistant HTML each anchor gets its
// colour inline: with a highlight colour of #3daee9, every `<a href=` becomes `<a style="color:
// #3daee9" href=`.
QString html(ChatMessage::Role role, const QString& content, const QPalette& palette) {
    if (role == ChatMessage::Role::User)
        return MessageMarkdown::userHtml(content);
    // The message's own text is escaped, so every "<a " is one of the renderer's anchors.
    QString rendered = MessageMarkdown::assistantHtml(content);
    return rendered.replace(
        QStringLiteral("<a href="),
        QStringLiteral("<a style=\"color: %1\" href=").arg(linkColor(role, palette).name()));
}

// Only the pixel size is forced to 13; the family and other attributes of the base font are kept.
QFont font(const QFont& base) {
    QFont font = base;
    font.setPixelSize(13);
    return font;
}

// The user's bubbles use the highlight colour with white text and links; the assistant's use the
// faint fill, the window text colour, and highlight-coloured links.
QColor fill(ChatMessage::Role role, const QPalette& palette) {
    return role == ChatMessage::Role::User ? palette.color(QPalette::Highlight) : assistantFill(palette);
}

QColor textColor(ChatMessage::Role role, const QPalette& palette) {
    return role == ChatMessage::Role::User ? QColor(Qt::white) : palette.color(QPalette::WindowText);
}

QColor linkColor(ChatMessage::Role role, const QPalette& palette) {
    return role == ChatMessage::Role::User ? QColor(Qt::white) : palette.color(QPalette::Highlight);
}

} // namespace BubbleStyle

namespace {

// The links of a label's rich text, in order; the adjacent pieces of one link (a
// bold word inside it) are one link.
QList<BubbleLabel::Link> linksOf(const QString& html) {
    // The early return avoids parsing a document for messages without links. start and end are
    // positions in the document parsed from the HTML, and focusLink and focusedLink use them as
    // selection offsets in the label.
    QList<BubbleLabel::Link> links;
    if (!html.contains(QLatin1String("<a ")))
        return links;
    QTextDocument document;
    document.setHtml(html);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto piece = block.begin(); !piece.atEnd(); ++piece) {
            const QTextFragment fragment = piece.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isAnchor())
                continue;
            const QString href = fragment.charFormat().anchorHref();
            // Pieces of one link are merged: a link whose piece at 10 is 4 long is followed by a
            // piece of the same href at 14 that is 2 long, so they become one link from 10 to 16
            // with both texts joined.
            if (!links.isEmpty() && links.last().href == href && links.last().end == fragment.position()) {
                links.last().end += fragment.length();
                links.last().text += fragment.text();
                continue;
            }
            links.append(
                {fragment.position(), fragment.position() + fragment.length(), href, fragment.text()});
        }
    }
    return links;
}

// A link of a bubble for screen readers: its text, the link role, focused when the
// keyboard is on it, opened by its press.
class BubbleLinkAccessible : public AccessiblePart {
public:
    // index is the link's place in the label's links(); isValid checks it against that list
    // because a new setContent can make the list shorter.
    BubbleLinkAccessible(BubbleLabel* label, int index)
        : AccessiblePart(label, index) {}
    BubbleLabel* label() const { return static_cast<BubbleLabel*>(owner_.data()); }
    bool isValid() const override { return label() && index_ < label()->links().size(); }
    QAccessible::Role role() const override { return QAccessible::Link; }
    // A link counts as focused only while the label has focus and that link is selected whole.
    QAccessible::State partState() const override {
        QAccessible::State state;
        state.focusable = true;
        state.linked = true;
        state.focused = label()->hasFocus() && label()->focusedLink() == index_;
        state.invisible = !label()->isVisible();
        return state;
    }
    // The rect covers the whole label, since the area of a single link is not computed.
    QRect rect() const override {
        return isValid() ? QRect(label()->mapToGlobal(QPoint(0, 0)), label()->size()) : QRect();
    }
    QString text(QAccessible::Text type) const override {
        if (!isValid())
            return {};
        if (type == QAccessible::Name)
            return label()->links().at(index_).text;
        if (type == QAccessible::Value)
            return label()->links().at(index_).href;
        return {};
    }

protected:
    // Pressing emits the label's linkActivated, which the BubbleLabel constructor sends on to
    // LinkRouter.
    void press() override { emit label()->linkActivated(label()->links().at(index_).href); }
};

// The bubble's text for screen readers, with its links as children; the link the
// keyboard is on is its focus.
class BubbleAccessible : public AccessibleWithFocusedChild {
public:
    // With no accessible name set, the name falls back to the plain text of the label's HTML.
    explicit BubbleAccessible(BubbleLabel* label)
        : AccessibleWithFocusedChild(label, QAccessible::StaticText) {}
    BubbleLabel* label() const { return static_cast<BubbleLabel*>(object()); }
    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Name && label()->accessibleName().isEmpty())
            return QTextDocumentFragment::fromHtml(label()->text()).toPlainText();
        return AccessibleWithFocusedChild::text(type);
    }
    int childCount() const override { return int(label()->links().size()); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= label()->links().size())
            return nullptr;
        // links_ is handed a maker for a new BubbleLinkAccessible for this index, which it uses
        // when it needs one.
        return links_.part(index, [this, index] { return new BubbleLinkAccessible(label(), index); });
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // Only a link interface whose parent is this bubble gives back its index; any other child
        // gives -1.
        if (!child || child->role() != QAccessible::Link || child->parent() != this)
            return -1;
        return static_cast<const BubbleLinkAccessible*>(child)->index();
    }
    QAccessibleInterface* focusChild() const override {
        const int link = label()->hasFocus() ? label()->focusedLink() : -1;
        return link >= 0 ? child(link) : nullptr;
    }

private:
    AccessibleParts links_;
};

// The factory answers only for BubbleLabel widgets; for any other object it returns null, so Qt's
// other factories are asked instead.
QAccessibleInterface* bubbleInterface(const QString& className, QObject* object) {
    return className == QLatin1String("BubbleLabel") && object->isWidgetType()
               ? new BubbleAccessible(static_cast<BubbleLabel*>(object))
               : nullptr;
}

// The default flags give the mouse selection and links, but no keyboard access.
constexpr Qt::TextInteractionFlags kMouseFlags = Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse;

} // namespace

BubbleLabel::BubbleLabel(ChatMessage::Role role, QWidget* parent)
    : QLabel(parent)
    , role_(role) {
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setOpenExternalLinks(false);
    // The factory is installed from the constructor, so it is in place before any bubble's
    // accessible interface is asked for.
    QAccessible::installFactory(bubbleInterface);
    setTextInteractionFlags(kMouseFlags);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setFont(BubbleStyle::font(font()));
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, BubbleStyle::textColor(role_, colours));
    colours.setColor(QPalette::Text, BubbleStyle::textColor(role_, colours));
    colours.setColor(QPalette::Link, BubbleStyle::linkColor(role_, colours));
    setPalette(colours);
    // Qt opens no link by itself; each activation, by mouse, keyboard or screen reader, goes to
    // LinkRouter as a task that is not waited for.
    connect(this, &QLabel::linkActivated, this,
            [](const QString& href) { detachTask(LinkRouter::open(href)); });
}

void BubbleLabel::setContent(const QString& content) {
    // The empty-text check lets the first call render even when its content equals the empty
    // starting content_.
    if (content == content_ && !text().isEmpty())
        return;
    content_ = content;
    const QString html = BubbleStyle::html(role_, content_, palette());
    setText(html);
    // Found when first asked (a streamed reply changes many times before).
    links_.reset();
    // A bubble with links is a stop of the keyboard (its links are); others are not.
    const bool hasLinks = html.contains(QLatin1String("<a "));
    setTextInteractionFlags(hasLinks ? kMouseFlags | Qt::LinksAccessibleByKeyboard : kMouseFlags);
}

// Kept until the next setContent resets it.
const QList<BubbleLabel::Link>& BubbleLabel::links() const {
    if (!links_)
        links_ = linksOf(text());
    return *links_;
}

int BubbleLabel::focusedLink() const {
    // The link selected whole (a selection of the mouse that starts on a link is not).
    const int at = selectionStart();
    const QList<Link>& all = links();
    // For a link from 10 to 16, a selection starting at 10 and 6 characters long gives that link;
    // 3 characters from 10 gives -1.
    for (int i = 0; i < all.size(); ++i)
        if (all.at(i).start == at && at + selectedText().size() == all.at(i).end)
            return i;
    return -1;
}

// An index out of range does nothing, so a Shift+Tab into a bubble with no links, which asks for
// -1, selects nothing.
void BubbleLabel::focusLink(int index) {
    const QList<Link>& all = links();
    if (index < 0 || index >= all.size())
        return;
    setSelection(all.at(index).start, all.at(index).end - all.at(index).start);
}

void BubbleLabel::focusInEvent(QFocusEvent* event) {
    QLabel::focusInEvent(event);
    // Reached by Tab: on the first link (by Shift+Tab, the last). The focus event Qt
    // raises next names that link for readers.
    if (event->reason() == Qt::TabFocusReason)
        focusLink(0);
    else if (event->reason() == Qt::BacktabFocusReason)
        focusLink(int(links().size()) - 1);
}

bool BubbleLabel::focusNextPrevChild(bool next) {
    // (A label being hidden with the focus passes it on: only a shown one keeps it.)
    if (hasFocus() && isVisible() && !links().isEmpty()) {
        const int count = int(links().size());
        const int current = focusedLink();
        // With 3 links and none selected, next gives 0 and previous gives 2; on link 2, next gives
        // 3, which is out of range, so the selection is cleared and the focus moves on.
        const int target = current < 0 ? (next ? 0 : count - 1) : current + (next ? 1 : -1);
        if (target >= 0 && target < count) {
            focusLink(target);
            // The focus event names the link as the child, so a screen reader reads that link
            // rather than the whole bubble.
            if (QAccessible::isActive()) {
                QAccessibleEvent focus(this, QAccessible::Focus);
                focus.setChild(target);
                QAccessible::updateAccessibility(&focus);
            }
            return true;
        }
        // Clearing the selection makes focusedLink -1, so a later Tab into the label starts from
        // its ends again.
        setSelection(0, 0);
    }
    // Past the last link: on to the next control (not the text control's own anchors).
    return QWidget::focusNextPrevChild(next);
}

// Return, Enter or Space with no modifiers opens the link that is selected whole; every other key
// goes to QLabel.
void BubbleLabel::keyPressEvent(QKeyEvent* event) {
    const int link = focusedLink();
    const int key = event->key();
    if (link >= 0 && event->modifiers() == Qt::NoModifier &&
        (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        event->accept();
        emit linkActivated(links().at(link).href);
        return;
    }
    QLabel::keyPressEvent(event);
}

// The phase runs from 0 to 2 over 900 ms with easing, and loops without end while the indicator is
// shown; each value is stored and triggers a repaint.
TypingIndicator::TypingIndicator(QWidget* parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    animation_ = new QVariantAnimation(this);
    animation_->setStartValue(0.0);
    animation_->setEndValue(2.0);
    animation_->setDuration(900);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        phase_ = value.toDouble();
        update();
    });
}

// 12 of padding, three 6-pixel dots, two 4-pixel gaps and 12 of padding give 50 pixels wide; 10 +
// 6 + 10 give 26 high. The size is fixed.
QSize TypingIndicator::sizeHint() const {
    return QSize(12 + 3 * 6 + 2 * 4 + 12, 10 + 6 + 10);
}

// Each show starts the pulse from phase 0; hideEvent stops it, so nothing repaints while the
// indicator is hidden.
void TypingIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    phase_ = 0;
    animation_->start();
}

void TypingIndicator::hideEvent(QHideEvent* event) {
    animation_->stop();
    QWidget::hideEvent(event);
}

void TypingIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    // A radius of 14 on a height of 26 rounds the ends of the bubble into a pill.
    background.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(sizeHint())), 14, 14);
    painter.fillPath(background, assistantFill(palette()));
    const QColor dot = palette().color(QPalette::PlaceholderText);
    // The first dot fades out while the third fades in; the middle one stays dim.
    const double progress = phase_ / 2.0;
    const double opacities[3] = {1.0 - 0.7 * progress, 0.3, 0.3 + 0.7 * progress};
    for (int i = 0; i < 3; ++i) {
        QColor color = dot;
        color.setAlphaF(static_cast<float>(opacities[i]));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // The dots sit at x 12, 22 and 32, 10 pixels from the top.
        painter.drawEllipse(QRectF(12 + i * (6 + 4), 10, 6, 6));
    }
}

EmptyConversation::EmptyConversation(QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);
    // The column starts 60 pixels down, and the final stretch keeps the symbol, title and hint
    // together at the top.
    column->setContentsMargins(0, 60, 0, 0);
    const QColor tertiary = palette().color(QPalette::PlaceholderText);
    const QColor secondary = palette().color(QPalette::WindowText).lighter(140);

    auto* symbol = new QLabel(this);
    setLabelSymbol(symbol, QStringLiteral("sparkles"), 22, secondarySymbolColor);
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);

    auto* title = new QLabel(QStringLiteral("Commence une conversation"), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    // Colours through the palette: a style sheet per label costs a style of its own.
    QPalette titleColours = title->palette();
    titleColours.setColor(QPalette::WindowText, secondary);
    title->setPalette(titleColours);
    column->addWidget(title);

    auto* hint = new QLabel(loc("⌘↩ pour envoyer"), this);
    QFont hintFont = hint->font();
    hintFont.setPixelSize(11);
    hint->setFont(hintFont);
    hint->setAlignment(Qt::AlignCenter);
    QPalette hintColours = hint->palette();
    hintColours.setColor(QPalette::WindowText, tertiary);
    hint->setPalette(hintColours);
    column->addWidget(hint);
    column->addStretch(1);
}
