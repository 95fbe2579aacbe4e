/*
 * Reads integers typed by the user without losing the reason to refuse them. parseIntegerText
 * walks blanks, sign, base prefix and digits in that order, and parsePortText cuts its result to
 * 16 bits. Both give nullopt for a text that is no integer, which notAnIntegerText can word.
 */
#include "porttext.h"

namespace chat {
namespace {

int digitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

std::optional<qint32> parseIntegerText(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == QLatin1Char('0')
               && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // No digits are left: "", "-", "$" and "0x" all end here.
    if (i == text.size())
        return std::nullopt;

    quint64 value = 0;
    for (; i < text.size(); ++i) {
        const int digit = digitValue(text[i]);
        if (digit < 0 || digit >= base)
            return std::nullopt;
        // The limit is checked after each digit, so the value never exceeds 32 bits before the
        // next multiplication and cannot overflow 64.
        value = value * base + quint64(digit);
        // Decimal must fit a signed 32-bit value; hexadecimal may use all 32
        // bits, the way the classic conversion reads "$FFFFFFFF" as -1.
        const quint64 limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
        if (value > limit)
            return std::nullopt;
    }
    // Negated as unsigned, since 2147483648 has no positive qint32; "-2147483648" still comes out
    // right.
    const quint32 bits = negative ? quint32(0) - quint32(value) : quint32(value);
    return qint32(bits);
}

std::optional<quint16> parsePortText(QStringView text)
{
    const std::optional<qint32> value = parseIntegerText(text);
    if (!value)
        return std::nullopt;
    // "65537" gives port 1, and "-1" gives 65535.
    return quint16(quint32(*value) & 0xFFFF);
}

QString notAnIntegerText(QStringView text)
{
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

} // namespace chat
