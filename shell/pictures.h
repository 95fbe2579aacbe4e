#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures, drawn here rather than shipped as image files, so
// they scale with the code and need no resource step.
namespace shell::pictures {

QIcon programIcon();
// The program icon at any size: the window and tray use two, the desktop's
// icon theme gets one file per size from it.
QPixmap programIconPicture(int size);
QPixmap splashPicture();
QPixmap sendButton();
QPixmap newsButton();
QPixmap lanOffline();
QPixmap lanOnline();

enum class MenuPicture {
    Connect, Disconnect, Save, Print, Exit, Autopilot, Address, Nick, Sound, Autostart,
    Clear, Colors, SendFile, Notebook, About,
};
QIcon menu(MenuPicture which);

} // namespace shell::pictures
