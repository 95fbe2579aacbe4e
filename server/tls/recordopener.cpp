/*
 * Opens the TLS 1.3 records a client sends after its handshake and appends the application data to
 * the caller's buffer. Received bytes are cut into records, each is decrypted in order under the
 * current traffic key, and its inner type decides whether it is data, an alert or a key update.
 * Incomplete records and incomplete key updates are kept between calls, so bytes must be passed in
 * exactly the order they arrived, with none skipped or repeated. The first failure is final, while
 * a close_notify ends reading without an error.
 */
#include "server/tls/recordopener.h"

#include "server/tls/traffickey.h"

#include <openssl/evp.h>

#include <utility>

namespace server {
namespace {

constexpr std::uint8_t applicationData = 23;
constexpr std::uint8_t alertRecord = 21;
constexpr std::uint8_t handshake = 22;
// Unlike the three above, this is not a record type but a handshake message type, compared with
// the first byte inside a handshake record.
constexpr std::uint8_t keyUpdate = 24;
constexpr int headerSize = 5;
constexpr int tagSize = TrafficKey::tagSize;

} // namespace

std::unique_ptr<RecordOpener> RecordOpener::make(std::uint16_t suite, QByteArrayView clientTrafficSecret)
{
    // Null when no key can be made from this suite and secret, so an opener that exists has a
    // usable key.
    std::optional<TrafficKey> key = TrafficKey::make(suite, clientTrafficSecret, TrafficKey::Use::Open);
    return key ? std::unique_ptr<RecordOpener>(new RecordOpener(std::move(*key))) : nullptr;
}

RecordOpener::RecordOpener(TrafficKey key) : m_key(std::move(key)) {}

RecordOpener::~RecordOpener() = default;

// Returns false so that a caller can fail and return in one statement. The broken mark is not
// lifted here, and open() refuses all further input once it is set: after a lost or bad record the
// sequence no longer matches the client's.
bool RecordOpener::fail(std::uint8_t alert, const QString &why)
{
    m_alert = alert;
    m_broken = true;
    m_partial.clear();
    m_failure = why;
    return false;
}

bool RecordOpener::open(QByteArrayView received, QByteArray *plaintext, int *records)
{
    if (m_broken)
        return false;
    if (m_closed)
        return true;
    // Most reads hold whole records: read where they lie, and keep only
    // what is cut off at the end.
    QByteArray joined;
    // A view of either the caller's bytes or `joined`, which is declared outside the branch
    // because the view must not outlive it.
    QByteArrayView bytes = received;
    if (!m_partial.isEmpty()) {
        joined = std::exchange(m_partial, {});
        joined += received;
        bytes = joined;
    }
    qsizetype at = 0;
    while (!m_closed && bytes.size() - at >= headerSize) {
        // The size is big-endian in the last two header bytes: 0x01 0x2C is 1 * 256 + 44 = 300,
        // and the record takes 305 bytes with its header.
        const auto *header = reinterpret_cast<const unsigned char *>(bytes.data() + at);
        // The legacy version is not looked at (5.1); the type and size are.
        const int size = (header[3] << 8) | header[4];
        if (header[0] != applicationData)
            return fail(UnexpectedMessage, QStringLiteral("a record of type %1 after the handshake").arg(header[0]));
        // Both limits are checked before the wait for the rest of the record, so an impossible
        // size is refused from the header alone and what is kept between calls stays below one
        // largest record.
        if (size > largestSealed)
            return fail(RecordOverflow, QStringLiteral("a record of %1 bytes, over the limit").arg(size));
        if (size < tagSize + 1)
            return fail(BadRecordMac, QStringLiteral("a record too short to be sealed"));
        if (bytes.size() - at - headerSize < size)
            break;
        // On failure the data of earlier records in this call stays in `plaintext`; only the
        // failing record's bytes are taken off.
        if (!openRecord(header, bytes.sliced(at + headerSize, size), plaintext))
            return false;
        if (records)
            ++*records;
        at += headerSize + size;
    }
    // A deep copy, since the view points into memory that is not kept after this call. Bytes
    // behind a close_notify are dropped.
    if (!m_closed && at < bytes.size())
        m_partial = bytes.sliced(at).toByteArray();
    return true;
}

bool RecordOpener::openRecord(const unsigned char *header, QByteArrayView sealed, QByteArray *plaintext)
{
    unsigned char nonce[12];
    // Drawn once for every record, whatever its inner type turns out to be, and only when the
    // record is complete; drawing it for a partial one would put the sequence out of step.
    if (!m_key.nextNonce(nonce))
        return fail(InternalError, QStringLiteral("the client's records outran their sequence"));
    // Opened straight into the plaintext; what turns out not to be the
    // client's data is taken off again.
    const qsizetype start = plaintext->size();
    const int inner = int(sealed.size()) - tagSize;
    plaintext->resize(start + inner);
    auto *opened = reinterpret_cast<unsigned char *>(plaintext->data() + start);
    const auto *body = reinterpret_cast<const unsigned char *>(sealed.data());
    unsigned char tag[tagSize];
    std::copy(body + inner, body + inner + tagSize, tag);
    EVP_CIPHER_CTX *cipher = m_key.cipher();
    int done = 0;
    // The order matters to OpenSSL: nonce, then the header as additional data (no output buffer),
    // then the ciphertext, and the expected tag before the final call. Only that final call
    // verifies the tag, so the bytes already written count for nothing until it succeeds.
    const bool fine = EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, nonce) == 1
                      && EVP_DecryptUpdate(cipher, nullptr, &done, header, headerSize) == 1
                      && EVP_DecryptUpdate(cipher, opened, &done, body, inner) == 1 && done == inner
                      && EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, tagSize, tag) == 1
                      && EVP_DecryptFinal_ex(cipher, opened + inner, &done) == 1;
    if (!fine) {
        plaintext->truncate(start);
        return fail(BadRecordMac, QStringLiteral("a record that does not open (tampered with, or not under the session's key)"));
    }
    // The real type is the last byte that is not padding (5.4).
    int end = inner;
    // With "hi", type 23 and two zeros of padding, inner is 5 and end stops at 3: the type is
    // opened[2], the content 2 bytes long, and the buffer is cut to start + 2.
    while (end > 0 && opened[end - 1] == 0)
        --end;
    if (end == 0) {
        plaintext->truncate(start);
        return fail(UnexpectedMessage, QStringLiteral("a record without a type"));
    }
    const std::uint8_t type = opened[end - 1];
    if (end - 1 > largestPlaintext) {
        plaintext->truncate(start);
        return fail(RecordOverflow, QStringLiteral("a record that carries %1 bytes, over 2^14").arg(end - 1));
    }
    // Copied before the truncation below takes these bytes out of the caller's buffer. Application
    // data needs no copy, as it already lies where it belongs.
    const QByteArray content = type == applicationData ? QByteArray()
                                                         : QByteArray(reinterpret_cast<const char *>(opened), end - 1);
    plaintext->truncate(type == applicationData ? start + end - 1 : start);
    // A message in pieces is never broken into by another kind (5.1).
    if (type != handshake && !m_handshake.isEmpty())
        return fail(UnexpectedMessage, QStringLiteral("a key update broken into by another record"));
    switch (type) {
    case applicationData:
        return true;
    case alertRecord:
        // close_notify ends the reading; user_canceled says only that one
        // follows. Every other alert is fatal (6.2).
        if (content.size() != 2)
            return fail(DecodeError, QStringLiteral("an alert of %1 bytes").arg(content.size()));
        // The first byte, the alert's level, is not consulted; the description in the second
        // decides alone.
        if (content[1] == 0) {
            m_closed = true;
            return true;
        }
        if (content[1] == 90)
            return true;
        return fail(0, QStringLiteral("the client's alert %1").arg(int(std::uint8_t(content[1]))));
    case handshake:
        return takeHandshake(content);
    default:
        return fail(UnexpectedMessage, QStringLiteral("a record of inner type %1").arg(type));
    }
}

bool RecordOpener::takeHandshake(QByteArrayView bytes)
{
    // A key update is 5 bytes, and may come in pieces; it must end its
    // record, since what follows is under the next key (5.1).
    m_handshake += bytes;
    if (m_handshake.isEmpty())
        return fail(UnexpectedMessage, QStringLiteral("an empty handshake record"));
    if (std::uint8_t(m_handshake[0]) != keyUpdate)
        return fail(UnexpectedMessage, QStringLiteral("handshake message %1 after the handshake").arg(int(std::uint8_t(m_handshake[0]))));
    // The whole message is 24, 0, 0, 1 and the request byte. The length is judged as soon as its
    // three bytes are in, even if the request comes in a later record.
    if (m_handshake.size() >= 4 && (m_handshake[1] != 0 || m_handshake[2] != 0 || m_handshake[3] != 1))
        return fail(DecodeError, QStringLiteral("a key update of the wrong size"));
    if (m_handshake.size() > 5)
        return fail(UnexpectedMessage, QStringLiteral("a key update with more after it in its record"));
    // Still incomplete: the pieces stay in m_handshake, and openRecord() accepts nothing but
    // handshake records until the message is whole.
    if (m_handshake.size() < 5)
        return true;
    const std::uint8_t request = std::uint8_t(m_handshake[4]);
    // Emptied once the message is read, or the next data record would be taken for one breaking
    // into it.
    m_handshake.clear();
    if (request > 1)
        return fail(IllegalParameter, QStringLiteral("a key update that asks for %1").arg(request));
    if (request == 1)
        m_updateAsked = true;
    // The key moves on whether or not an update was asked for in return, and before open() reaches
    // the next record, which is sealed under the new key.
    if (!m_key.update())
        return fail(InternalError, QStringLiteral("the client's next key could not be drawn"));
    return true;
}

} // namespace server
