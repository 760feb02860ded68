#pragma once

class QAccessibleEvent;

// The interfaces of Qt's own controls that a reader could not operate as Qt gives
// them, and the events that make a reader say what the keys do with them
// (installed with the focus rules).
namespace ScreenReader {

// Installs their factories (once).
void installControlInterfaces();

// Sends `event` as a reader needs it, through `forward` (the bridge), when it is an
// event of one of these controls, and returns true; false for any other event,
// which the caller sends on.
bool sendControlEvent(QAccessibleEvent* event, void (*forward)(QAccessibleEvent*));

} // namespace ScreenReader
