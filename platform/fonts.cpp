#include "fonts.h"

#include <QStringList>

namespace platform {
namespace {

QStringList standIns(const QString &family)
{
    if (family == QLatin1String("Comic Sans MS"))
        return {QStringLiteral("Comic Neue"), QStringLiteral("Andika"), QStringLiteral("DejaVu Sans")};
    if (family == QLatin1String("Courier New"))
        return {QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")};
    return {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")};
}

} // namespace

QFont windowsFont(const QString &family, int pixelSize, bool bold, bool underline)
{
    QFont font;
    font.setFamilies(QStringList{family} + standIns(family));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setUnderline(underline);
    return font;
}

} // namespace platform
