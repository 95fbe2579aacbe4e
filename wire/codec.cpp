#include "codec.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <array>
#include <bitset>

namespace wire {
namespace {

// Both converters are stateless for a single-byte code page, so one pair
// serves every call instead of opening an ICU converter per message.
QStringDecoder &decoder()
{
    thread_local QStringDecoder d("windows-1251", QStringConverter::Flag::Stateless);
    return d;
}

QStringEncoder &encoder()
{
    thread_local QStringEncoder e("windows-1251", QStringConverter::Flag::Stateless);
    return e;
}

// The set of UTF-16 units reachable from the 128 upper bytes; the lower half
// is ASCII and maps to itself.
const std::bitset<65536> &upperHalf()
{
    static const std::bitset<65536> set = [] {
        std::bitset<65536> s;
        QByteArray bytes;
        for (int b = 0x80; b <= 0xFF; ++b)
            bytes.append(char(b));
        const QString decoded = decoder().decode(bytes);
        for (QChar c : decoded) {
            if (c != QChar::ReplacementCharacter)
                s.set(c.unicode());
        }
        return s;
    }();
    return set;
}

} // namespace

QByteArray toWindows1251(QStringView text)
{
    return encoder().encode(text);
}

QString fromWindows1251(QByteArrayView bytes)
{
    return decoder().decode(bytes);
}

bool isWindows1251(QChar c)
{
    return c.unicode() < 0x80 || upperHalf().test(c.unicode());
}

QString keepWindows1251(QStringView text)
{
    QString kept;
    kept.reserve(text.size());
    for (QChar c : text) {
        if (isWindows1251(c))
            kept.append(c);
    }
    return kept;
}

} // namespace wire
