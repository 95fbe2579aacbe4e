#include "servertrust.h"

#include <QRegularExpression>

namespace chat {

std::optional<PinnedServers> PinnedServers::parse(const QByteArray &text, QString *problem)
{
    static const QRegularExpression fingerprintForm(QStringLiteral("^SHA256:[A-Za-z0-9+/]{43}$"));
    PinnedServers pinned;
    int number = 0;
    for (QByteArray line : text.split('\n')) {
        ++number;
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        const QString fingerprint = fields.size() == 2 ? QString::fromLatin1(fields[1]) : QString();
        if (fields.size() != 2 || !fields[0].contains(':') || !fingerprintForm.match(fingerprint).hasMatch()) {
            *problem = QStringLiteral("line %1 is not \"address:port fingerprint\"").arg(number);
            return std::nullopt;
        }
        pinned.m_pins.append({QString::fromUtf8(fields[0]), fingerprint});
    }
    return pinned;
}

QByteArray PinnedServers::serialized() const
{
    QByteArray text;
    for (const Pin &pin : m_pins)
        text += pin.where.toUtf8() + ' ' + pin.fingerprint.toLatin1() + '\n';
    return text;
}

std::optional<QString> PinnedServers::fingerprintFor(const QString &where) const
{
    for (const Pin &pin : m_pins) {
        if (pin.where.compare(where, Qt::CaseInsensitive) == 0)
            return pin.fingerprint;
    }
    return std::nullopt;
}

void PinnedServers::pin(const QString &where, const QString &fingerprint)
{
    for (Pin &pin : m_pins) {
        if (pin.where.compare(where, Qt::CaseInsensitive) == 0) {
            pin.fingerprint = fingerprint;
            return;
        }
    }
    m_pins.append({where, fingerprint});
}

QString serverPlace(const QString &host, quint16 port)
{
    return host.trimmed() + QLatin1Char(':') + QString::number(port);
}

ServerTrust judgeServerKey(bool vouchedByCas, const QString &where, const QString &fingerprint,
                           const PinnedServers &office, const PinnedServers &user)
{
    if (vouchedByCas)
        return ServerTrust::Trusted;
    // The office's word comes first: a user cannot pin over it.
    if (const std::optional<QString> given = office.fingerprintFor(where))
        return *given == fingerprint ? ServerTrust::Trusted : ServerTrust::KeyChanged;
    if (const std::optional<QString> pinned = user.fingerprintFor(where))
        return *pinned == fingerprint ? ServerTrust::Trusted : ServerTrust::KeyChanged;
    return ServerTrust::FirstMeeting;
}

} // namespace chat
