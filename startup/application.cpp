#include "application.h"

#include "platform/fonts.h"

#include <QApplication>

namespace startup {

void prepareApplication(QApplication &app)
{
    QApplication::setFont(platform::windowsFont(QStringLiteral("MS Sans Serif"), 11));
    app.setQuitOnLastWindowClosed(false);
}

} // namespace startup
