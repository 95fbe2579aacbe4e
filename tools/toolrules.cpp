/*
 * Converts and checks values for the tools without touching any window or shared state. Input that
 * is out of range or not a number gets a defined result instead of an error.
 */
#include "toolrules.h"

#include "wire/codec.h"

#include <QtNumeric>

#include <limits>

namespace tools {

QString notebookText(const QByteArray &file)
{
    QByteArray normalised;
    normalised.reserve(file.size() + file.size() / 16);
    for (qsizetype i = 0; i < file.size(); ++i) {
        const char c = file.at(i);
        if (c == '\r') {
            normalised += "\r\n";
            // Skips the LF of a CR LF pair so it counts as one break: "a\rb\r\nc" becomes
            // "a\r\nb\r\nc".
            if (i + 1 < file.size() && file.at(i + 1) == '\n')
                ++i;
        } else if (c == '\n') {
            normalised += "\r\n";
        } else {
            normalised += c;
        }
    }
    // The editor holds its lines apart by a bare line break.
    return wire::fromWindows1251(normalised).replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

QByteArray notebookFile(const QString &text)
{
    return wire::toWindows1251(QString(text).replace(QLatin1Char('\n'), QLatin1String("\r\n")));
}

qint64 wholeMinutes(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? value : 0;
}

qint64 steppedMinutes(qint64 minutes, int step)
{
    qint64 result = 0;
    if (qAddOverflow(minutes, qint64(step), &result))
        return minutes;
    return result;
}

std::optional<int> reminderPeriod(qint64 minutes)
{
    constexpr qint64 minute = 60000;
    // Dividing the limit avoids overflow in the check: 2147483647 / 60000 gives 35791, and 35791
    // minutes is 2147460000 ms, which still fits.
    if (minutes <= 0 || minutes > std::numeric_limits<int>::max() / minute)
        return std::nullopt;
    return int(minutes * minute);
}

std::array<int, 42> monthGrid(const QDate &day)
{
    std::array<int, 42> cells{};
    const QDate first(day.year(), day.month(), 1);
    // A month starting on Wednesday has offset 3, so day 1 goes in cell 3. The largest offset, 6,
    // with 31 days ends at cell 36.
    const int offset = first.dayOfWeek() % 7; // Sunday is 7 in Qt, column 0 here
    for (int d = 1; d <= first.daysInMonth(); ++d)
        cells[size_t(offset + d - 1)] = d;
    return cells;
}

} // namespace tools
