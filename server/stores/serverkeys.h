#pragma once

#include "wire/tlsidentity.h"

#include <QString>

namespace server {

// The server's TLS key and certificate: the office's own files when given,
// or else a key the server made at its first start and keeps in its state
// folder, so that clients that pinned its fingerprint keep trusting it.
class ServerKeys
{
public:
    struct Settings
    {
        QString certificateFile; // both given, or neither
        QString keyFile;
        QString stateDir;
    };
    explicit ServerKeys(Settings settings);

    // Reads the keys again (at start and on SIGHUP), making them in the
    // state folder the first time. On failure the keys read before stay.
    bool load(QString *problem);
    // Reads them as they are and never makes any: for a command that only
    // asks, where a new key would not be the one the service uses.
    bool read(QString *problem);
    const wire::TlsIdentity &identity() const { return m_identity; }

    // What the serving server serves, noted in its state folder at start
    // and on reload: an administrator's command reads it there, since the
    // service's key may come from where a command cannot look (systemd's
    // credentials, --tls-cert in the defaults file).
    static void noteServed(const QString &stateDir, const QByteArray &digest);
    // The fingerprint noted, as text; empty when none is.
    static QString served(const QString &stateDir);
    QByteArray digest() const { return wire::publicKeyDigest(m_identity.certificate); }

private:
    bool readFiles(const QString &keyPath, const QString &certificatePath, QString *problem);
    bool makeInStateDir(QString *problem);

    Settings m_settings;
    wire::TlsIdentity m_identity;
};

} // namespace server
