#pragma once

#include <functional>

class QAction;
class QMenu;
class QToolButton;

// A tool button that opens a menu, for the keyboard: Space, Return, Enter or Down
// opens it with an entry already under the arrows (the one `current` names when it
// names one, else the first the arrows reach), so that a screen reader says where
// the focus is in the menu as it opens; there Space chooses as Return does. The
// mouse opens it as before, with nothing chosen.
void openMenuWithEntryChosen(QToolButton* button, std::function<QAction*(QMenu*)> current = {});

// In `menu`, Space chooses the entry under the arrows, as Return does.
void chooseEntriesWithSpace(QMenu* menu);

// The disabled entries of `menu` are reached by the arrows and said, drawn as
// before: a line that only tells something ("no discussion yet") is heard too.
// Triggering one still does nothing. Space chooses there too.
void letDisabledEntriesBeReached(QMenu* menu);
