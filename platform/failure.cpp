#include "failure.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

QString errorReportText(const QString &text)
{
    if (!text.isEmpty() && text.back().isLetterOrNumber())
        return text + QLatin1Char('.');
    return text;
}

void reportError(const QString &text)
{
    const QString shown = errorReportText(text);
    // Queued, so the box opens only after the failing handler has unwound
    // and never inside a socket or timer notification.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [shown] { showErrorBox(shown); }, Qt::QueuedConnection);
    else
        showErrorBox(shown);
}

} // namespace platform
