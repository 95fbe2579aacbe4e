/*
 * Loads the server's TLS key and certificate from the configured files or from the state folder,
 * and generates a self-signed pair when that folder holds neither half. Both ways of reading end
 * in the same PEM parsing, and the identity in memory is replaced only after every step before it
 * has succeeded, so a failed reload leaves the earlier one in place. Apart from that, the
 * fingerprint being served is kept in the folder as a line of text, which can be read back without
 * opening the key.
 */
#include "server/stores/serverkeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "server/log/log.h"

namespace server {
namespace {

constexpr auto keyName = "tls-key.pem";
constexpr auto certificateName = "tls-cert.pem";
constexpr auto servedName = "served-key";

bool readAll(const QString &path, QByteArray *bytes, QString *problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// Written whole or not at all, the key readable by the server alone.
bool writeAll(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions, QString *problem)
{
    // QSaveFile fills a temporary file and renames it over the path on commit, so leaving early
    // keeps whatever was there before. The permissions are set before the first byte is written:
    // set afterwards, the key would lie for a moment under a wider mode.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(permissions) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        *problem = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

ServerKeys::ServerKeys(Settings settings)
    : m_settings(std::move(settings))
{
}

bool ServerKeys::load(QString *problem)
{
    const QDir state(m_settings.stateDir);
    // Both files have to be absent before a pair is made. With just one of them there, reading
    // goes ahead and fails on the other, so that a surviving half is not overwritten.
    if (m_settings.certificateFile.isEmpty() && !QFileInfo::exists(state.filePath(QLatin1String(keyName)))
        && !QFileInfo::exists(state.filePath(QLatin1String(certificateName))))
        return makeInStateDir(problem);
    return read(problem);
}

bool ServerKeys::read(QString *problem)
{
    // The certificate's path alone decides: once it is set, a missing or unreadable key file is an
    // error, with no falling back to the state folder.
    if (!m_settings.certificateFile.isEmpty())
        return readFiles(m_settings.keyFile, m_settings.certificateFile, problem);
    const QDir state(m_settings.stateDir);
    const QString keyPath = state.filePath(QLatin1String(keyName));
    const QString certificatePath = state.filePath(QLatin1String(certificateName));
    if (!QFileInfo::exists(keyPath) && !QFileInfo::exists(certificatePath)) {
        *problem = QStringLiteral("no key in %1: the server makes one at its first start").arg(m_settings.stateDir);
        return false;
    }
    return readFiles(keyPath, certificatePath, problem);
}

bool ServerKeys::readFiles(const QString &keyPath, const QString &certificatePath, QString *problem)
{
    QByteArray keyPem;
    QByteArray certificatePem;
    if (!readAll(keyPath, &keyPem, problem) || !readAll(certificatePath, &certificatePem, problem))
        return false;
    QString why;
    const std::optional<wire::TlsIdentity> read = wire::identityFromPem(keyPem, certificatePem, &why);
    if (!read) {
        *problem = QStringLiteral("%1 and %2: %3").arg(keyPath, certificatePath, why);
        return false;
    }
    m_identity = *read;
    return true;
}

bool ServerKeys::makeInStateDir(QString *problem)
{
    if (!QDir().mkpath(m_settings.stateDir)) {
        *problem = QStringLiteral("cannot make the state folder %1").arg(m_settings.stateDir);
        return false;
    }
    QFile::setPermissions(m_settings.stateDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QString why;
    const std::optional<wire::TlsIdentity> made = wire::makeSelfSignedIdentity(QStringLiteral("vortenix-server"), &why);
    if (!made) {
        *problem = why;
        return false;
    }
    const QDir state(m_settings.stateDir);
    if (!writeAll(state.filePath(QLatin1String(keyName)), made->key.toPem(),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner, problem)
        || !writeAll(state.filePath(QLatin1String(certificateName)), made->certificate.toPem(),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner, problem))
        return false;
    // Taken over only once both files are on disk. An identity held in memory alone would be gone
    // at the next start, and clients that pinned its fingerprint would meet another key.
    m_identity = *made;
    return true;
}

void ServerKeys::noteServed(const QString &stateDir, const QByteArray &digest)
{
    // A fingerprint is no secret; still the folder's own mode.
    QString problem;
    // A failed write is logged and nothing more, so serving does not depend on it; served() then
    // gives the older note, or nothing.
    if (!writeAll(QDir(stateDir).filePath(QLatin1String(servedName)), wire::fingerprintText(digest).toLatin1() + '\n',
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner, &problem))
        logLine(QStringLiteral("vortenix-server: %1; the administrator's --fingerprint may name another key").arg(problem));
}

QString ServerKeys::served(const QString &stateDir)
{
    QFile file(QDir(stateDir).filePath(QLatin1String(servedName)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Trimming takes off the newline noteServed() adds. An empty file or one with other text gives
    // the same empty answer as no file.
    const QString text = QString::fromLatin1(file.readLine(128)).trimmed();
    return text.startsWith(QLatin1String("SHA256:")) ? text : QString();
}

} // namespace server
