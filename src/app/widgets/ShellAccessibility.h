#pragma once

class QTabBar;
class QWidget;

// The shell's windows for assistive technology. A popup window is left out of
// the application's accessible children by Qt, and a plain widget is announced
// as a filler: the popover is made a window of the application, present in its
// tree while it is shown, whose showing is announced as a window's activation.
// The chat's provider picker is a menu button; the tabs of a tab bar say which
// one is selected. Return presses the button that has the focus.
namespace ShellAccessibility {
// Installs those interfaces (once), and watches the popover when one is given
// (a TrayPopover).
void install(QWidget* popover);
// The tab bar gets the interface whose tabs say which one is selected (one made
// before is dropped).
void adoptTabBar(QTabBar* tabs);
} // namespace ShellAccessibility
