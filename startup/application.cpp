#include "application.h"

#include "platform/colors.h"
#include "platform/fonts.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace startup {

void prepareApplication(QApplication &app)
{
    // The classic Windows look the interface was made for; it also draws
    // without the gradients that send Qt's painter to its thread pool.
    if (QStyle *classic = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(classic);
    QApplication::setFont(platform::windowsFont(QStringLiteral("MS Sans Serif"), 11));
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Highlight, platform::systemColor(platform::SystemColor::Highlight));
    palette.setColor(QPalette::HighlightedText, platform::systemColor(platform::SystemColor::HighlightText));
    QApplication::setPalette(palette);
    app.setQuitOnLastWindowClosed(false);
}

} // namespace startup
