#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>

#include <array>
#include <optional>

// The tools' rules that need no window: the notebook file's text, the
// reminder's period and the calendar's grid.
namespace tools {

// The notebook file as text: every lone CR or LF becomes CR LF, nothing
// else changes.
QString notebookText(const QByteArray &file);
// The text as the notebook file: Windows-1251, lines apart by CR LF, and a
// CR LF after the last line only when the text ends with a line break.
QByteArray notebookFile(const QString &text);

// The minutes field's value: a whole number, or 0 for any other text.
qint64 wholeMinutes(const QString &text);
// One step of the minutes field from `minutes`, stopping at the largest and
// smallest values rather than wrapping around.
qint64 steppedMinutes(qint64 minutes, int step);
// The reminder's period in milliseconds, or nothing for a period that never
// fires: zero, negative, or too long for the 32-bit timer (a wrapped-around
// period would fire at a time nobody asked for).
std::optional<int> reminderPeriod(qint64 minutes);

// The day numbers of the month of `day`, six weeks of seven days starting
// on Sunday; 0 where a cell lies outside the month.
std::array<int, 42> monthGrid(const QDate &day);

} // namespace tools
