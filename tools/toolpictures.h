#pragma once

#include <QIcon>
#include <QPixmap>

// The tools' pictures, drawn like the main window's.
namespace tools::pictures {

QIcon closeButton();   // the autopilot's close button
QIcon saveButton();    // the notebook's save-and-close button
QPixmap aboutPicture(); // 297 x 81, the About window's banner

} // namespace tools::pictures
