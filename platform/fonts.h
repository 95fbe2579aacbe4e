#pragma once

#include <QFont>
#include <QString>

// The interface names Windows font families. Each is asked for first, so a
// machine that has it uses it, then its metric-compatible free stand-in:
// Liberation Sans for Arial and MS Sans Serif, Liberation Mono for Courier
// New, and for Comic Sans MS Comic Neue with Andika for the Cyrillic letters
// Comic Neue lacks.
namespace platform {

QFont windowsFont(const QString &family, int pixelSize, bool bold = false, bool underline = false);

} // namespace platform
