#pragma once

#include <QString>

#include <optional>

class QLabel;
class QPainter;
class QPalette;
class QRectF;
class QWidget;

// What a screen reader is told without the focus moving. A reader says a change of
// name only of the object that has the focus; what appears elsewhere (an error
// under a field, a reply that ends while the user is still in the question field)
// it says when an object of the notification role shows itself. So each thing told
// is a notification of its own in the window that shows it: an invisible child
// (no size, nothing painted, no focus) whose name is the text, shown once and let
// go a few seconds later, long enough for a reader to ask its name. The same text
// told twice is two notifications, said twice.
namespace ScreenReader {

// Tells `text` (cut to a few sentences when long) as a notification of the window
// of `context`. Nothing when no reader listens or the window is not shown.
void tell(QWidget* context, const QString& text);

// A message label of a screen (an error, a result beside a control) set to `text`
// and shown while it has one. A text that appears on screen, or replaces another
// there, is told; the same text again, while it stays shown, is not.
void showMessage(QLabel* label, const std::optional<QString>& text);

// For a label whose owner sets its text and its visibility: tells its text when it
// is shown and differs from what was last told of it; a hidden label forgets.
void tellWhenShown(QLabel* label);

// What keeps every window of the program readable as a reader follows the focus,
// installed once for the application:
// - a plain frame (a box around controls) is a grouping, never a frame: a reader
//   takes the outermost frame above the focus for its window, and drops the focus
//   of a control whose "window" is not active;
// - a field says it has the focus before its caret or selection moves (a reader
//   that meets the caret first takes the focus there silently);
// - a window that is activated again says where its focus is;
// - a control that disables itself while it has the focus (a button busy with its
//   work) gets the focus back when it is enabled again, unless the user moved on.
void installFocusRules();

// Tells readers where the focus of `window` is (a window shown or activated again:
// Qt tells it only when the focus moves); nothing when the focus is elsewhere.
void tellFocusOf(QWidget* window);

// The longest text told (characters); a longer one is cut at a word, with "…".
constexpr int kMaxToldChars = 600;

// The text trimmed and cut to at most `maxChars` characters, after a word where one
// ends in its second half, with "…".
QString shortened(const QString& text, int maxChars = kMaxToldChars);

} // namespace ScreenReader

// The focus of the controls that paint themselves, or whose style hides it: a
// line of the palette's highlight colour, in the light and the dark palettes alike.
void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette, qreal radius);
// The same for tool buttons drawn by a style sheet: a rule for `selector`:focus.
QString focusRingStyle(const QString& selector);
