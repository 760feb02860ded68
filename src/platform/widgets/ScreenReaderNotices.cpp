// What is told to a reader without the focus moving: the notices of a window.
#include "platform/widgets/Accessibility.h"

#include "platform/Characters.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVariant>
#include <QWidget>

namespace {

constexpr const char* kNoticeName = "ombrixScreenReaderNotice";
constexpr const char* kToldProperty = "ombrixToldText";
// Long enough for a reader to ask a notice's name and role after it showed.
constexpr int kNoticeLifetimeMs = 8000;
// Notices of one window alive at once: a burst lets the oldest go first.
constexpr int kMaxNotices = 8;

// A notice: nothing to see, nothing to click, never focused. It goes with its
// window's hiding: shown again with the window, it would be said again.
class Notice : public QWidget {
public:
    Notice(QWidget* window, const QString& text)
        : QWidget(window) {
        setObjectName(QLatin1String(kNoticeName));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(0, 0, 0, 0);
        setAccessibleName(text);
        window->installEventFilter(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Hide && !isHidden()) {
            hide();
            deleteLater();
        }
        return false;
    }
};

QAccessibleInterface* noticeFactory(const QString&, QObject* object) {
    if (object && object->isWidgetType() && object->objectName() == QLatin1String(kNoticeName))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

QString ScreenReader::shortened(const QString& text, int maxChars) {
    const QString trimmed = text.trimmed();
    if (Characters::count(trimmed) <= maxChars)
        return trimmed;
    QString cut = Characters::left(trimmed, std::max(maxChars - 1, 0));
    // After the last whole word, where one ends in the second half.
    qsizetype end = cut.size();
    while (end > cut.size() / 2 && !cut.at(end - 1).isSpace())
        --end;
    if (end > cut.size() / 2)
        cut.truncate(end);
    return cut.trimmed() + QStringLiteral("…");
}

void ScreenReader::tell(QWidget* context, const QString& text) {
    if (!context || text.trimmed().isEmpty() || !QAccessible::isActive())
        return;
    QWidget* window = context->window();
    if (!window || !window->isVisible())
        return;
    static const bool installed = [] {
        QAccessible::installFactory(noticeFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // The oldest notices go first (children keep the order they were made in).
    const QString name = QLatin1String(kNoticeName);
    for (qsizetype alive = window->findChildren<QWidget*>(name, Qt::FindDirectChildrenOnly).size();
         alive >= kMaxNotices; --alive)
        delete window->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    auto* notice = new Notice(window, shortened(text));
    // Showing it is what a reader hears: a notification that appears.
    notice->show();
    QTimer::singleShot(kNoticeLifetimeMs, notice, [notice] {
        notice->hide();
        notice->deleteLater();
    });
}

void ScreenReader::tellWhenShown(QLabel* label) {
    if (!label)
        return;
    if (!label->isVisible() || label->text().isEmpty()) {
        label->setProperty(kToldProperty, QVariant());
        return;
    }
    if (label->property(kToldProperty).toString() == label->text())
        return;
    label->setProperty(kToldProperty, label->text());
    tell(label, label->text());
}

void ScreenReader::showMessage(QLabel* label, const std::optional<QString>& text) {
    if (!label)
        return;
    if (label->text() != text.value_or(QString()))
        label->setText(text.value_or(QString()));
    if (label->isHidden() == text.has_value())
        label->setVisible(text.has_value());
    tellWhenShown(label);
}
