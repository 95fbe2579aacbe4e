#include "fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace platform {
namespace {

QStringList standIns(const QString &family)
{
    // One face for both scripts: Comic Neue has no Cyrillic, and a name in
    // Cyrillic drawn in a fallback face looked larger than a Latin one
    // beside it. Andika is the informal face Debian has with both.
    if (family == QLatin1String("Comic Sans MS"))
        return {QStringLiteral("Andika"), QStringLiteral("DejaVu Sans")};
    if (family == QLatin1String("Courier New"))
        return {QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")};
    return {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")};
}

} // namespace

// Families this machine does not have are left out: asking the font
// matcher for each missing name costs a fallback search every time.
QStringList installed(const QStringList &families)
{
    static const QStringList available = QFontDatabase::families();
    QStringList present;
    for (const QString &family : families) {
        if (available.contains(family, Qt::CaseInsensitive))
            present.append(family);
    }
    return present.isEmpty() ? families.mid(0, 1) : present;
}

QFont windowsFont(const QString &family, int pixelSize, bool bold, bool underline)
{
    QFont font;
    font.setFamilies(installed(QStringList{family} + standIns(family)));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setUnderline(underline);
    return font;
}

} // namespace platform
