/*
 * Decides whether to go on with a server's TLS key and keeps the client's own identity.
 * serverEncryption loads the identity, checks that both pin files can be read, and returns
 * settings whose trust callback runs after the handshake. That callback goes through
 * trustServerKey, which reads the pins, has judgeServerKey weigh them, and asks the user about a
 * server not met before. Pins are kept in text files of "address:port fingerprint" lines. Failures
 * come back as an empty result or false, with the reason in *problem, which must not be null.
 */
#include "servertrust.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace chat {

std::optional<PinnedServers> PinnedServers::parse(const QByteArray &text, QString *problem)
{
    // 43 base64 characters without padding are what the 32 bytes of a SHA-256 digest take.
    static const QRegularExpression fingerprintForm(QStringLiteral("^SHA256:[A-Za-z0-9+/]{43}$"));
    PinnedServers pinned;
    int number = 0;
    for (QByteArray line : text.split('\n')) {
        // Blank lines count too, so the number in the message matches what an editor shows.
        ++number;
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // simplified turns tabs and runs of blanks into one space, so the fields may be lined up
        // by hand.
        const QList<QByteArray> fields = line.simplified().split(' ');
        const QString fingerprint = fields.size() == 2 ? QString::fromLatin1(fields[1]) : QString();
        if (fields.size() != 2 || !fields[0].contains(':') || !fingerprintForm.match(fingerprint).hasMatch()) {
            *problem = QStringLiteral("line %1 is not \"address:port fingerprint\"").arg(number);
            // One bad line refuses the whole file; a pin skipped quietly would make a known server
            // look like a new one.
            return std::nullopt;
        }
        pinned.m_pins.append({QString::fromUtf8(fields[0]), fingerprint});
    }
    return pinned;
}

// Writes the form parse reads. A place needs its colon and no blanks inside to be read back.
QByteArray PinnedServers::serialized() const
{
    QByteArray text;
    for (const Pin &pin : m_pins)
        text += pin.where.toUtf8() + ' ' + pin.fingerprint.toLatin1() + '\n';
    return text;
}

std::optional<QString> PinnedServers::fingerprintFor(const QString &where) const
{
    // The first match wins if a file names a place twice. Case is ignored, as in host names.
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
            // Replaced where it stands: an appended second entry would never be found, as the
            // search stops at the first.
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
    // A CA's word settles it before the pins are looked at, so such a server may change its key
    // without a question.
    if (vouchedByCas)
        return ServerTrust::Trusted;
    // The office's word comes first: a user cannot pin over it.
    if (const std::optional<QString> given = office.fingerprintFor(where))
        return *given == fingerprint ? ServerTrust::Trusted : ServerTrust::KeyChanged;
    if (const std::optional<QString> pinned = user.fingerprintFor(where))
        return *pinned == fingerprint ? ServerTrust::Trusted : ServerTrust::KeyChanged;
    return ServerTrust::FirstMeeting;
}

std::optional<wire::TlsIdentity> loadOrMakeIdentity(const QString &path, QString *problem)
{
    QFile file(path);
    // A file that exists is never overwritten here, even when it cannot be read: a new key would
    // make the client a stranger to servers that know the old one.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *problem = QStringLiteral("%1: %2").arg(path, file.errorString());
            return std::nullopt;
        }
        const QByteArray pem = file.readAll();
        QString why;
        // The one file holds both the certificate and the key, so the same bytes are passed for
        // each.
        std::optional<wire::TlsIdentity> read = wire::identityFromPem(pem, pem, &why);
        if (!read)
            *problem = QStringLiteral("%1 повреждён (%2); он не заменяется сам. Удалите его, и ключ будет создан "
                                      "заново: серверы, знавшие ваш ключ, не узнают его.")
                           .arg(path, why);
        return read;
    }
    QString why;
    std::optional<wire::TlsIdentity> made = wire::makeSelfSignedIdentity(QStringLiteral("vortenix"), &why);
    if (!made) {
        *problem = why;
        return std::nullopt;
    }
    QSaveFile out(path);
    // The permissions are narrowed before the private key is written. QSaveFile puts the file in
    // place only at commit, so a failure earlier leaves no half-written identity.
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || out.write(made->toPem()) < 0 || !out.commit()) {
        *problem = QStringLiteral("%1: %2").arg(path, out.errorString());
        return std::nullopt;
    }
    return made;
}

std::optional<PinnedServers> readPins(const QString &path, QString *problem)
{
    QFile file(path);
    // No file yet means no pins, which is not an error; nullopt is kept for a file that cannot be
    // read or parsed.
    if (!file.exists())
        return PinnedServers();
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QString why;
    std::optional<PinnedServers> pins = PinnedServers::parse(file.readAll(), &why);
    if (!pins)
        *problem = QStringLiteral("%1 повреждён: %2").arg(path, why);
    return pins;
}

bool writePins(const QString &path, const PinnedServers &pins, QString *problem)
{
    // The whole list is rewritten, and the old file stays as it was unless commit succeeds.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(pins.serialized()) < 0 || !out.commit()) {
        *problem = QStringLiteral("%1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

bool trustServerKey(const QString &where, const QString &fingerprint, bool vouchedByCas, const QString &userPins,
                    const QString &officePins, const std::function<bool(const QString &question)> &ask,
                    QString *problem)
{
    const std::optional<PinnedServers> office = readPins(officePins, problem);
    // Read only if the office's file was, so that *problem keeps the first failure.
    std::optional<PinnedServers> user = office ? readPins(userPins, problem) : std::nullopt;
    if (!office || !user)
        return false;
    switch (judgeServerKey(vouchedByCas, where, fingerprint, *office, *user)) {
    case ServerTrust::Trusted:
        return true;
    case ServerTrust::KeyChanged:
        *problem = keyChangedText(where,
                                  office->fingerprintFor(where).value_or(user->fingerprintFor(where).value_or(QString())),
                                  fingerprint, QStringLiteral("data/servers.dat"));
        return false;
    case ServerTrust::FirstMeeting:
        // A no leaves *problem untouched, which is how the caller tells it from a failure.
        if (!ask(firstMeetingQuestion(where, fingerprint)))
            return false;
        user->pin(where, fingerprint);
        // If the pin cannot be saved the answer is false, even though the user agreed.
        return writePins(userPins, *user, problem);
    }
    return false;
}

std::optional<Connection::Encryption> serverEncryption(const QString &where, const QString &identityPath,
                                                       const QString &userPins, const QString &officePins,
                                                       std::function<bool(const QString &question)> ask,
                                                       std::function<void(const QString &text)> tell,
                                                       QString *problem)
{
    const std::optional<wire::TlsIdentity> identity = loadOrMakeIdentity(identityPath, problem);
    // The pins read here are dropped: this only reports a bad file before connecting. The callback
    // reads them afresh, so it sees a pin saved since.
    if (!identity || !readPins(userPins, problem) || !readPins(officePins, problem))
        return std::nullopt;
    Connection::Encryption encryption{identity->key, identity->certificate, {}};
    // Everything is captured by value because the callback runs after this function has returned.
    // For the same reason it has its own text for the reason instead of using problem.
    encryption.trust = [where, userPins, officePins, ask = std::move(ask),
                        tell = std::move(tell)](const QSslCertificate &server, bool vouchedByCas) {
        QString why;
        const bool trusted = trustServerKey(where, wire::fingerprintText(wire::publicKeyDigest(server)), vouchedByCas,
                                            userPins, officePins, ask, &why);
        // Empty after a yes or after the user's own no, when there is nothing to tell.
        if (!why.isEmpty())
            tell(why);
        return trusted;
    };
    return encryption;
}

QString officePinsPath()
{
    // The variable replaces the directory, not the file name; the default applies only when it is
    // unset.
    return qEnvironmentVariable("VORTENIX_OFFICE", QStringLiteral("/etc/vortenix")) + QLatin1String("/servers.dat");
}

QString firstMeetingQuestion(const QString &where, const QString &fingerprint)
{
    // Both values go into one arg call, so a "%2" typed in the host is not taken for a place to
    // fill.
    return QStringLiteral("Вы впервые подключаетесь к серверу %1 по TLS.\n\nКлюч сервера: %2\n\nСверьте его с "
                          "ключом, который назвал администратор. Доверять этому серверу?")
        .arg(where, fingerprint);
}

QString keyChangedText(const QString &where, const QString &pinned, const QString &seen, const QString &pinsFile)
{
    return QStringLiteral("Ключ сервера %1 изменился, соединение разорвано, ничего не отправлено.\n\nБыл: %2\nСейчас: "
                          "%3\n\nКто-то может выдавать себя за сервер. Если администратор сменил ключ сервера, "
                          "удалите строку этого сервера из %4 и подключитесь снова.")
        .arg(where, pinned, seen, pinsFile);
}

QString untrustedLine()
{
    return QStringLiteral("Ключ сервера не принят, соединение разорвано");
}

} // namespace chat
