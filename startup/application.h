#pragma once

class QApplication;

namespace startup {

// What the whole program shares before any window exists: the classic
// Windows style, the fixed selection colours, one default font for every
// window (MS Sans Serif 11 pixels, or its stand-in), and no quit on the last
// window closed, since windows hide rather than close and only the main
// window's close ends the program.
void prepareApplication(QApplication &app);

} // namespace startup
