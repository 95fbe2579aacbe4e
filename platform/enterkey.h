#pragma once

namespace platform {

// Enter and Return press the push button that has the focus, in every
// window of the program, as on the desktop the program comes from. No
// button becomes a default button, so Enter in a text field still does
// only what that field does with it. Dialogs keep Qt's own handling of
// Enter. Installed once for the whole application.
void pressFocusedButtonOnEnter();

} // namespace platform
