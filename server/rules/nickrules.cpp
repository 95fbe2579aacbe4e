#include "server/rules/nickrules.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <unicode/uspoof.h>

#include <memory>

namespace server {
namespace {

// ICU's own confusables, as Unicode's security mechanisms give them: the
// checker is made once and only read after, which ICU allows from any
// thread.
const USpoofChecker *confusables()
{
    static const std::unique_ptr<USpoofChecker, void (*)(USpoofChecker *)> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<USpoofChecker, void (*)(USpoofChecker *)>(uspoof_open(&status), uspoof_close);
    }();
    return checker.get();
}

QString skeleton(const QString &text)
{
    UErrorCode status = U_ZERO_ERROR;
    // A skeleton may be longer than its text ("m" is "rn"); ICU says how
    // long when the first guess is short.
    QString out(text.size() * 2 + 8, Qt::Uninitialized);
    int length = uspoof_getSkeleton(confusables(), 0, reinterpret_cast<const UChar *>(text.utf16()), int(text.size()),
                                    reinterpret_cast<UChar *>(out.data()), int(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(length);
        length = uspoof_getSkeleton(confusables(), 0, reinterpret_cast<const UChar *>(text.utf16()), int(text.size()),
                                    reinterpret_cast<UChar *>(out.data()), int(out.size()), &status);
    }
    // Without ICU's data the letters themselves are the best there is.
    if (U_FAILURE(status))
        return text;
    out.truncate(length);
    return out;
}

// Letters that Russian and Ukrainian users type for one another (Пётр is
// Петр to whoever has no ё on the keyboard), and the few other Cyrillic
// letters of Windows-1251 that a Russian reader takes for one of the
// alphabet's own: Ѕ reads as the Latin S, which is how С is spelt in Latin
// letters. Unicode's confusables know none of these, since the shapes differ.
QChar interchanged(QChar c)
{
    switch (c.unicode()) {
    case u'ё': case u'є': return u'е';
    case u'Ё': case u'Є': return u'Е';
    case u'ї': return u'і';
    case u'Ї': return u'І';
    case u'ґ': case u'ѓ': return u'г';
    case u'Ґ': case u'Ѓ': return u'Г';
    case u'ў': return u'у';
    case u'Ў': return u'У';
    case u'ќ': return u'к';
    case u'Ќ': return u'К';
    case u'ѕ': return u'с';
    case u'Ѕ': return u'С';
    // Signs that stand in for a letter of the same shape: a!ice, @lice.
    case u'!': case u'|': return u'l';
    case u'@': return u'a';
    case u'$': return u's';
    default: return c;
    }
}

// What a reader takes a nick for: its letters as above, and no punctuation
// or symbol, which the eye passes over («Сервер», С.ервер, alice’). A nick
// of signs alone keeps them, or every such nick would be one.
QString asReaderSeesIt(const QString &text)
{
    QString letters;
    letters.reserve(text.size());
    for (const QChar c : text) {
        const QChar read = interchanged(c);
        if (!read.isPunct() && !read.isSymbol())
            letters.append(read);
    }
    return letters.isEmpty() ? text : letters;
}

} // namespace

QString serverName()
{
    return QStringLiteral("Сервер");
}

std::optional<QString> nickProblem(QByteArrayView nick, int maxBytes)
{
    if (nick.isEmpty())
        return QStringLiteral("Пустой ник не допускается, укажите ник в настройках");
    if (nick.size() > maxBytes)
        return nickTooLong(maxBytes);
    for (const char byte : nick) {
        const auto b = uchar(byte);
        if (b < 0x20 || b == 0x7f)
            return QStringLiteral("Ник не может содержать управляющие символы, выберите другой");
        // Never from a local client, whose ";" are taken out first: it
        // would split every user list.
        if (b == ';')
            return QStringLiteral("Ник не может содержать «;», выберите другой");
        if (b == ' ' || b == '>')
            return QStringLiteral("Ник не может содержать пробел или «>», выберите другой");
        // The one byte Windows-1251 leaves without a character.
        if (b == 0x98)
            return QStringLiteral("Ник содержит знак, которого нет в кодировке Windows-1251, выберите другой");
    }
    if (wire::messageStartIn(nick, 0) >= 0)
        return QStringLiteral("Ник не может содержать «#M», «#P», «#U» или «#N», выберите другой");
    const QString text = wire::fromWindows1251(nick);
    // A no-break space or a soft hyphen shows as nothing, or as a space:
    // "Сервер" with one of them reads as the server, "alice" with one as
    // alice.
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Separator_Space || category == QChar::Other_Format
            || category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            return QStringLiteral("Ник не может содержать невидимые знаки, выберите другой");
    }
    bool latin = false, cyrillic = false;
    for (const QChar c : text) {
        if (!c.isLetter())
            continue;
        latin = latin || c.script() == QChar::Script_Latin;
        cyrillic = cyrillic || c.script() == QChar::Script_Cyrillic;
    }
    if (latin && cyrillic)
        return QStringLiteral("Ник не может смешивать латинские и русские буквы, выберите другой");
    if (nickKey(nick) == nickKey(wire::toWindows1251(serverName())))
        return text == serverName()
                   ? QStringLiteral("Ник «%1» принадлежит серверу, выберите другой").arg(text)
                   : QStringLiteral("Ник «%1» похож на «%2», имя сервера, выберите другой").arg(text, serverName());
    return std::nullopt;
}

QString nickTooLong(int maxBytes)
{
    return QStringLiteral("Ник длиннее %1 байт, выберите покороче").arg(maxBytes);
}

namespace {
// The same name in other capitals needs no telling what it looks like.
bool looksOnlyAlike(const QString &nick, const QString &other)
{
    return !other.isEmpty() && other.compare(nick, Qt::CaseInsensitive) != 0;
}
} // namespace

QString nickTaken(const QString &nick, const QString &held)
{
    if (looksOnlyAlike(nick, held))
        return QStringLiteral("Ник «%1» похож на «%2», который уже в чате, выберите другой").arg(nick, held);
    return QStringLiteral("Ник «%1» уже занят, выберите другой").arg(nick);
}

QString nickOwned(const QString &nick, const QString &owned)
{
    if (looksOnlyAlike(nick, owned))
        return QStringLiteral("Ник «%1» похож на «%2», который принадлежит другому пользователю").arg(nick, owned);
    return QStringLiteral("Ник «%1» принадлежит другому пользователю").arg(nick);
}

QString nickKey(QByteArrayView nick)
{
    // Capitals first, where Cyrillic and Latin share most shapes (ТОМ and
    // TOM); then the skeleton of the small letters of that, where "m" reads
    // as "rn" and "I" as "l": folding the case after every step makes the
    // result the same for every case and script a name can be typed in.
    const QString text = asReaderSeesIt(wire::fromWindows1251(nick));
    return skeleton(skeleton(text.toUpper()).toCaseFolded()).toCaseFolded();
}
} // namespace server
