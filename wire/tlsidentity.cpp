/*
 * Makes a self-signed certificate with its key, or loads such a pair from PEM, and turns a public
 * key into a digest and a printable fingerprint. A new pair is made by OpenSSL, written out as PEM
 * and passed to identityFromPem(), so made and loaded pairs alike end as Qt objects whose key was
 * checked against the certificate. A failure returns nothing and puts a text into *problem, which
 * is written without a null check and so must point to a string.
 */
#include "tlsidentity.h"

#include <QCryptographicHash>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace wire {
namespace {

// Makes a deleter type out of an OpenSSL free function, so that the pointers below release their
// objects on every early return.
template <auto Free>
struct Deleter
{
    template <typename T>
    void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

QString openSslProblem(const char *what)
{
    // ERR_get_error() takes the oldest entry off this thread's error queue, so a second call would
    // tell of the next error, or of none.
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLatin1(text));
}

QByteArray drained(BIO *bio)
{
    char *data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied out before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

// In seconds, with every year taken as 366 days: 316224000, about a week more than ten calendar
// years.
constexpr long tenYears = 10L * 366 * 24 * 3600;

} // namespace

QByteArray TlsIdentity::toPem() const
{
    return key.toPem() + certificate.toPem();
}

std::optional<TlsIdentity> makeSelfSignedIdentity(const QString &commonName, QString *problem)
{
    const Key key(EVP_EC_gen("P-256"));
    if (!key) {
        *problem = openSslProblem("making a key");
        return std::nullopt;
    }
    const Certificate certificate(X509_new());
    unsigned char serialBytes[16];
    if (!certificate || RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
        *problem = openSslProblem("making a certificate");
        return std::nullopt;
    }
    serialBytes[0] &= 0x7f; // a positive serial number
    const Number serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    const QByteArray name = commonName.toUtf8();
    // The name still belongs to the certificate: it is changed in place below and must not be
    // freed here.
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    // The chain stops at the first step that fails. Version 2 is how X.509 writes version 3, as it
    // counts from 0. The issuer is copied from the subject, so the "CN" entry has to come before
    // it, and the signature comes last because it covers all the fields set above it.
    const bool made = serial && X509_set_version(certificate.get(), 2) == 1
                      && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))
                      // An hour back: a clock a little behind still takes it.
                      && X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600)
                      && X509_gmtime_adj(X509_getm_notAfter(certificate.get()), tenYears)
                      && X509_set_pubkey(certificate.get(), key.get()) == 1
                      && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                                    reinterpret_cast<const unsigned char *>(name.constData()),
                                                    int(name.size()), -1, 0)
                             == 1
                      && X509_set_issuer_name(certificate.get(), subject) == 1
                      && X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!made) {
        *problem = openSslProblem("making a certificate");
        return std::nullopt;
    }
    const Bio keyText(BIO_new(BIO_s_mem()));
    const Bio certificateText(BIO_new(BIO_s_mem()));
    if (!keyText || !certificateText
        || PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_X509(certificateText.get(), certificate.get()) != 1) {
        *problem = openSslProblem("writing the key");
        return std::nullopt;
    }
    return identityFromPem(drained(keyText.get()), drained(certificateText.get()), problem);
}

std::optional<TlsIdentity> identityFromPem(const QByteArray &keyPem, const QByteArray &certificatePem, QString *problem)
{
    TlsIdentity identity;
    // QSslKey has to be told the algorithm, so each is tried in turn and the first that gives a
    // key is kept.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa, QSsl::Opaque}) {
        identity.key = QSslKey(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!identity.key.isNull())
            break;
    }
    if (identity.key.isNull()) {
        *problem = QStringLiteral("no private key in PEM form");
        return std::nullopt;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (certificates.isEmpty() || certificates.first().isNull()) {
        *problem = QStringLiteral("no certificate in PEM form");
        return std::nullopt;
    }
    // Only the first certificate in the text is used; those after it are ignored.
    identity.certificate = certificates.first();
    // A key that is not the certificate's fails every handshake later, with
    // a reason nobody would connect with the files.
    const Bio keyText(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())));
    const Key key(keyText ? PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr) : nullptr);
    const QByteArray der = identity.certificate.toDer();
    // d2i_X509() moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable.
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    const Certificate parsed(d2i_X509(nullptr, &bytes, der.size()));
    if (!key || !parsed || X509_check_private_key(parsed.get(), key.get()) != 1) {
        // What the failed check left in the error queue would otherwise turn up in a later
        // openSslProblem() as the reason for something else.
        ERR_clear_error();
        *problem = QStringLiteral("the key is not the certificate's");
        return std::nullopt;
    }
    return identity;
}

// The digest covers the public key and not the whole certificate, so a new certificate for the
// same key keeps it. A certificate that can't be parsed gives an empty array.
QByteArray publicKeyDigest(const QSslCertificate &certificate)
{
    const QByteArray der = certificate.toDer();
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    const Certificate parsed(d2i_X509(nullptr, &bytes, der.size()));
    if (!parsed)
        return {};
    unsigned char *spki = nullptr;
    // As spki is null, i2d_PUBKEY() allocates the buffer itself, and it must be released with
    // OPENSSL_free(). The key from X509_get0_pubkey() is only lent by the certificate and is not
    // freed.
    const int size = i2d_PUBKEY(X509_get0_pubkey(parsed.get()), &spki);
    if (size <= 0)
        return {};
    const QByteArray digest = publicKeyDigestOfSpki(QByteArrayView(reinterpret_cast<const char *>(spki), size));
    OPENSSL_free(spki);
    return digest;
}

QByteArray publicKeyDigestOfSpki(QByteArrayView spkiDer)
{
    return QCryptographicHash::hash(spkiDer, QCryptographicHash::Sha256);
}

QString fingerprintText(const QByteArray &digest)
{
    // The 32 bytes of a SHA-256 digest make 44 base64 characters, the last a "="; without it 43
    // follow the prefix.
    return QStringLiteral("SHA256:")
           + QString::fromLatin1(digest.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
}

QString shortFingerprint(const QByteArray &digest)
{
    // 7 is the length of "SHA256:"; the 12 characters after it show the first 72 bits of the
    // digest, enough to compare by eye but not the whole value.
    return fingerprintText(digest).left(7 + 12);
}

} // namespace wire
