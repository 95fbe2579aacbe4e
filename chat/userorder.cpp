#include "userorder.h"

#include <QCollator>

#include <algorithm>
#include <numeric>
#include <vector>

namespace chat {

QStringList sortedUserNames(QStringList names, const QLocale &locale)
{
    // The "C" locale collates by code point, which puts every capital
    // before every small letter; the interface is Russian, so fall back to
    // its alphabet.
    const QLocale effective = locale.language() == QLocale::C ? QLocale(QLocale::Russian, QLocale::Russia) : locale;
    QCollator collator(effective);
    collator.setCaseSensitivity(Qt::CaseInsensitive);

    // One sort key per name, then byte comparisons: far cheaper than asking
    // the collator n log n times.
    std::vector<QCollatorSortKey> keys;
    keys.reserve(names.size());
    for (const QString &name : std::as_const(names))
        keys.push_back(collator.sortKey(name));
    std::vector<qsizetype> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return keys[a].compare(keys[b]) < 0; });

    QStringList sorted;
    sorted.reserve(names.size());
    for (qsizetype i : order)
        sorted.append(std::move(names[i]));
    return sorted;
}

} // namespace chat
