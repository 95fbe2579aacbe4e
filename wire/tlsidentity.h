#pragma once

// The keys that client and server make for themselves: TLS needs no setup
// from the user, and trust is pinned to a key's fingerprint on first use.

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

namespace wire {

struct TlsIdentity
{
    QSslKey key;
    QSslCertificate certificate;
    // The key, then the certificate, as one PEM text.
    QByteArray toPem() const;
};

// A new P-256 key with a self-signed certificate for it, valid ten years;
// nothing when the system's OpenSSL cannot make one, and then why.
std::optional<TlsIdentity> makeSelfSignedIdentity(const QString &commonName, QString *problem);

// The key and the first certificate of one PEM text; nothing when either
// is missing or does not parse, and then why.
std::optional<TlsIdentity> identityFromPem(const QByteArray &keyPem, const QByteArray &certificatePem, QString *problem);

// The SHA-256 of a certificate's public key (its SubjectPublicKeyInfo), so
// that a certificate made again for the same key keeps its fingerprint.
QByteArray publicKeyDigest(const QSslCertificate &certificate);
// The same, of a SubjectPublicKeyInfo as DER, where OpenSSL already holds
// the certificate parsed.
QByteArray publicKeyDigestOfSpki(QByteArrayView spkiDer);
// As people read and compare it: "SHA256:" and the digest in unpadded
// base64, the form ssh uses.
QString fingerprintText(const QByteArray &digest);
// The first characters of it, enough to recognise a key in a transcript.
QString shortFingerprint(const QByteArray &digest);

} // namespace wire
