#pragma once

// Return (or Enter) presses the button that has the focus, as Space does: the key a
// screen-reader user presses on a button. A dialog keeps its own rule (Return is
// its default button's); a check box, a segment or a menu button keeps its keys.
// Installed once for the application.
void pressButtonsWithReturn();
