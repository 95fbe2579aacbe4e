/*
 * Turns the secrets of a key file into working keys, then encrypts and names things with them. The
 * file is parsed into raw secrets, and each becomes a pair of keys derived by HMAC, one for
 * sealing and one for naming. After that the object is only read. Sealing and the fingerprint use
 * the first pair, while opening and naming go through the pairs in file order, so the order of
 * lines in the file decides which key seals.
 */
#include "server/cluster/chatkey.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace server::cluster {
namespace {

// The closing space belongs to the tag: the base64 starts right after it, and a line with another
// version number does not match.
constexpr QByteArrayView fileTag = "vortenix-chat-key 1 ";
// A version first: a later way of sealing is refused, not misread.
constexpr QByteArrayView sealTag = "VXS1";
// The length GCM takes by default, so the cipher needs no call to set it.
constexpr int nonceBytes = 12;
constexpr int tagBytes = 16;

// HMAC-SHA256 gives 32 bytes whatever the key's length, which is exactly what AES-256 needs for a
// derived key.
QByteArray hmac(QByteArrayView key, QByteArrayView text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
         size_t(text.size()), out, &size);
    return QByteArray(reinterpret_cast<const char *>(out), int(size));
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)>;

const unsigned char *bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

} // namespace

// The secret is drawn before the file is created, so a failure of the random source leaves no file
// behind.
bool ChatKey::make(const QString &path, QString *problem)
{
    unsigned char secret[secretBytes];
    if (RAND_bytes(secret, int(sizeof secret)) != 1) {
        *problem = QStringLiteral("no randomness for a new key");
        return false;
    }
    const QByteArray text = "# The chat key of the vortenix servers of one chat. Every server of the chat is\n"
                            "# given this file (--chat-key); whoever holds it reads the chat on NATS and\n"
                            "# speaks as its servers, so keep it as secret as a password.\n"
                            + fileTag.toByteArray()
                            + QByteArray(reinterpret_cast<const char *>(secret), int(sizeof secret)).toBase64() + '\n';
    // Unlike a plain memset, this wipe is not dropped by the optimizer although the array is not
    // read again.
    OPENSSL_cleanse(secret, sizeof secret);
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes the check for an existing file and its creation one step, and mode 0600 holds
    // from the first moment, so the key is never readable by others in between.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *problem = errno == EEXIST
                       ? QStringLiteral("%1 exists already: a new key goes into a new file").arg(path)
                       : QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A short write counts as a failure too. The partial file is then removed, or O_EXCL would
    // refuse the next try at the same path.
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(name.constData());
        *problem = QStringLiteral("cannot write %1").arg(path);
    }
    return written;
}

std::optional<ChatKey> ChatKey::read(const QString &path, QString *problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("cannot read the chat key %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QList<QByteArray> secrets;
    int number = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(4096).trimmed();
        ++number;
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // A line without the tag and one with broken base64 both come out as an empty array, so
        // the size check below catches them together with secrets of the wrong length.
        const QByteArray secret = line.startsWith(fileTag) ? QByteArray::fromBase64(line.mid(fileTag.size()),
                                                                                    QByteArray::AbortOnBase64DecodingErrors)
                                                           : QByteArray();
        // One bad line fails the whole file rather than being skipped: skipping the first key
        // would quietly make the second one seal. The message gives the line's number, never its
        // text.
        if (secret.size() != secretBytes) {
            *problem = QStringLiteral("%1, line %2: not a chat key (vortenix-server --make-chat-key makes one)")
                           .arg(path)
                           .arg(number);
            return std::nullopt;
        }
        secrets.append(secret);
    }
    if (secrets.isEmpty()) {
        *problem = QStringLiteral("%1 holds no chat key (vortenix-server --make-chat-key makes one)").arg(path);
        return std::nullopt;
    }
    return fromSecrets(secrets);
}

// Needs at least one secret, since sealing and the fingerprint take the first pair without
// checking. read refuses an empty file before it gets here.
ChatKey ChatKey::fromSecrets(const QList<QByteArray> &secrets)
{
    // Each use its own key, so that no output of one is ever input to the
    // other.
    ChatKey key;
    for (const QByteArray &secret : secrets)
        key.m_keys.append({hmac(secret, "vortenix chat key: sealing"), hmac(secret, "vortenix chat key: naming")});
    return key;
}

QByteArray ChatKey::seal(QByteArrayView context, QByteArrayView plain) const
{
    const Keys &keys = m_keys.constFirst();
    // Version tag, nonce, ciphertext, GCM tag: 5 bytes of text become 4 + 12 + 5 + 16 = 37. GCM
    // does not pad, so the body is as long as the text.
    QByteArray out(sealTag.size() + nonceBytes + plain.size() + tagBytes, Qt::Uninitialized);
    auto *at = reinterpret_cast<unsigned char *>(out.data());
    std::memcpy(at, sealTag.data(), size_t(sealTag.size()));
    unsigned char *nonce = at + sealTag.size();
    unsigned char *body = nonce + nonceBytes;
    // Random nonces: a server's id is new at every start, so no counter
    // would survive one, and 96 random bits do not meet twice in the
    // messages one key will ever seal.
    RAND_bytes(nonce, nonceBytes);
    // Authenticated but not sent: the opener builds the same bytes from its own context, so a
    // message moved to another subject fails its tag.
    const QByteArray aad = sealTag.toByteArray() + context.toByteArray();
    Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, bytes(keys.sealing), nonce);
    // A null output marks this as associated data, which GCM must get before any of the text.
    EVP_EncryptUpdate(cipher.get(), nullptr, &length, bytes(aad), int(aad.size()));
    EVP_EncryptUpdate(cipher.get(), body, &length, bytes(plain), int(plain.size()));
    // Writes no bytes in GCM but completes the tag, which can be fetched only after it.
    EVP_EncryptFinal_ex(cipher.get(), body + length, &length);
    EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, tagBytes, body + plain.size());
    return out;
}

std::optional<QByteArray> ChatKey::open(QByteArrayView context, QByteArrayView sealed) const
{
    const qsizetype overhead = sealTag.size() + nonceBytes + tagBytes;
    // Anything under 32 bytes cannot hold the fixed parts, and refusing it here keeps the size
    // below from going negative. Exactly 32 is a sealed empty text.
    if (sealed.size() < overhead || !sealed.startsWith(sealTag))
        return std::nullopt;
    const unsigned char *nonce = bytes(sealed) + sealTag.size();
    const unsigned char *body = nonce + nonceBytes;
    const int size = int(sealed.size() - overhead);
    const QByteArray aad = sealTag.toByteArray() + context.toByteArray();
    QByteArray plain(size, Qt::Uninitialized);
    // Nothing in the message says which key sealed it, so each is tried until a tag matches.
    for (const Keys &keys : m_keys) {
        Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        int length = 0;
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, bytes(keys.sealing), nonce);
        EVP_DecryptUpdate(cipher.get(), nullptr, &length, bytes(aad), int(aad.size()));
        EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char *>(plain.data()), &length, body, size);
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, tagBytes, const_cast<unsigned char *>(body + size));
        // Only here is the tag compared. Until it matches, plain holds unverified bytes, which the
        // next key overwrites and which are never returned.
        if (EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char *>(plain.data()) + length, &length) == 1)
            return plain;
    }
    return std::nullopt;
}

// Each name is 64 hex characters. Something stored under an older key's name can still be looked
// up while keys are being rolled over.
QList<QByteArray> ChatKey::names(QByteArrayView text) const
{
    QList<QByteArray> all;
    for (const Keys &keys : m_keys)
        all.append(hmac(keys.naming, text).toHex());
    return all;
}

QString ChatKey::fingerprint() const
{
    // 12 bytes make 16 base64 characters without padding. It changes when another key is moved to
    // the front.
    return QString::fromLatin1(hmac(m_keys.constFirst().naming, "fingerprint").left(12).toBase64());
}

} // namespace server::cluster
