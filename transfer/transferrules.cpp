/*
 * Builds and reads the header that opens a file transfer, and judges what the peer announced in
 * it. parseHeader() only splits the read and leaves name and size as text; announcedSize() and
 * storedName() then each turn one of them into a usable value or nothing. No state is kept between
 * calls.
 */
#include "transferrules.h"

#include "chat/porttext.h"
#include "wire/codec.h"

#include <QFile>

namespace transfer {

QByteArray header(const QString &name, qint64 size)
{
    return "file#" + wire::toWindows1251(name) + '#' + QByteArray::number(size) + '#';
}

std::optional<Header> parseHeader(const QByteArray &read)
{
    const qsizetype first = read.indexOf('#');
    if (first < 0 || read.left(first) != "file")
        return std::nullopt;
    const qsizetype second = read.indexOf('#', first + 1);
    const qsizetype third = second < 0 ? -1 : read.indexOf('#', second + 1);
    Header h;
    // Without a second "#" the length -1 makes mid() take the whole rest: "file#a.txt" gives the
    // name "a.txt" and no size.
    h.name = wire::fromWindows1251(read.mid(first + 1, second < 0 ? -1 : second - first - 1));
    // Without its closing "#" the size text is empty, and so no number.
    if (third >= 0) {
        h.sizeText = wire::fromWindows1251(read.mid(second + 1, third - second - 1));
        h.data = read.mid(third + 1);
    }
    return h;
}

std::optional<qint64> announcedSize(const QString &sizeText)
{
    const std::optional<qint32> value = chat::parseIntegerText(sizeText);
    if (!value || *value < 0)
        return std::nullopt;
    return *value;
}

std::optional<QString> storedName(const QString &announcedName)
{
    // A separator that is absent counts as -1, so a plain name is kept whole; in "C:\dir\a.txt"
    // cut is 6 and "a.txt" remains.
    const qsizetype cut = qMax(qMax(announcedName.lastIndexOf(QLatin1Char('\\')), announcedName.lastIndexOf(QLatin1Char('/'))),
                               announcedName.lastIndexOf(QLatin1Char(':')));
    const QString name = announcedName.mid(cut + 1);
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        return std::nullopt;
    for (QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return std::nullopt;
    }
    // Linux allows 255 bytes in one name.
    if (QFile::encodeName(name).size() > 255)
        return std::nullopt;
    return name;
}

int progressPercent(qint64 held, qint64 size)
{
    if (size <= 0)
        return 100;
    // The division drops the fraction, so 999 of 1000 bytes give 99, not 100.
    return int(held * 100 / size);
}

} // namespace transfer
