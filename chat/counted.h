#pragma once

#include <QString>

namespace chat {

// A count with its noun in the form Russian gives that number: "1 новое
// сообщение", "3 новых сообщения", "5 новых сообщений" (11 to 14 take the
// third form). Each form holds "%1" for the number.
inline QString counted(int n, const QString &one, const QString &few, const QString &many)
{
    const int lastTwo = n % 100;
    const int last = n % 10;
    if (last == 1 && lastTwo != 11)
        return one.arg(n);
    if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
        return few.arg(n);
    return many.arg(n);
}

} // namespace chat
