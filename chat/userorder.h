#pragma once

#include <QLocale>
#include <QStringList>

namespace chat {

// The user list's order: the language-aware, case-insensitive order of the
// given locale, so capital and small Cyrillic letters compare equal and
// Cyrillic names follow the alphabet. Equal names keep their order.
QStringList sortedUserNames(QStringList names, const QLocale &locale = {});

} // namespace chat
