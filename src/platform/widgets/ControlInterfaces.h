#pragma once

// The interfaces of Qt's own controls that a reader could not operate as Qt gives
// them (installed with the focus rules).
namespace ScreenReader {

// Installs their factories (once).
void installControlInterfaces();

} // namespace ScreenReader
