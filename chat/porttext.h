#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace chat {

// A text read as a whole 32-bit integer, the classic way: leading blanks
// and a sign are allowed, "$" or "0x" starts hexadecimal digits.
std::optional<qint32> parseIntegerText(QStringView text);

// The port field's text read as a whole integer: leading blanks and a sign
// are allowed, "$" or "0x" starts hexadecimal digits, the value must fit 32
// bits, and only its low 16 bits are the port. Anything else is no integer.
std::optional<quint16> parsePortText(QStringView text);

QString notAnIntegerText(QStringView text);

} // namespace chat
