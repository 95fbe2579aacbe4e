#include "server/tls/recordsealer.h"

#include "server/tls/traffickey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace server {
namespace {

constexpr std::uint8_t applicationData = 23;
constexpr std::uint8_t alert = 21;
constexpr std::uint8_t handshake = 22;
constexpr int tagSize = TrafficKey::tagSize;

} // namespace

std::unique_ptr<RecordSealer> RecordSealer::make(std::uint16_t suite, QByteArrayView trafficSecret,
                                                 std::uint64_t recordsPerKey)
{
    std::optional<TrafficKey> key = TrafficKey::make(suite, trafficSecret, TrafficKey::Use::Seal);
    // Its own key update takes a record of the key it leaves.
    return key && recordsPerKey >= 2
               ? std::unique_ptr<RecordSealer>(new RecordSealer(std::move(*key), recordsPerKey))
               : nullptr;
}

RecordSealer::RecordSealer(TrafficKey key, std::uint64_t recordsPerKey)
    : m_key(std::move(key))
    , m_recordsPerKey(recordsPerKey)
{
}

RecordSealer::~RecordSealer() = default;

bool RecordSealer::seal(std::span<const QByteArrayView> pieces, QByteArray *out, qsizetype largestRecord)
{
    qsizetype total = 0;
    for (const QByteArrayView piece : pieces)
        total += piece.size();
    const qsizetype before = out->size();
    std::size_t at = 0;
    qsizetype offset = 0;
    // With 40000 bytes and a largest record of 16384, the records carry 16384, 16384 and 7232.
    // `largestRecord` must be above zero or the loop would not advance. With no bytes at all
    // nothing is appended, and that is a success.
    for (qsizetype done = 0; done < total; done += largestRecord) {
        // `at` and `offset` carry over from record to record, so a piece may run across a boundary
        // without the pieces being joined first.
        if (!sealRecord(applicationData, pieces, &at, &offset, std::min(largestRecord, total - done), out)) {
            // Takes off this call's earlier records as well, so that the buffer gains all of them
            // or none.
            out->truncate(before);
            return false;
        }
    }
    return true;
}

bool RecordSealer::closeNotify(QByteArray *out)
{
    return sealAlert(1, 0, out); // warning, close_notify
}

bool RecordSealer::fatalAlert(std::uint8_t description, QByteArray *out)
{
    return sealAlert(2, description, out);
}

bool RecordSealer::sealAlert(std::uint8_t level, std::uint8_t description, QByteArray *out)
{
    const char body[] = {char(level), char(description)};
    const QByteArrayView alertBody(body, 2);
    std::size_t at = 0;
    qsizetype offset = 0;
    return sealRecord(alert, {&alertBody, 1}, &at, &offset, alertBody.size(), out);
}

bool RecordSealer::updateKey(QByteArray *out)
{
    // key_update, a body of one byte: update_not_requested.
    static const char message[] = {24, 0, 0, 1, 0};
    const QByteArrayView body(message, sizeof message);
    std::size_t at = 0;
    qsizetype offset = 0;
    // The message is sealed under the old key, and only then is the key changed: the client must
    // be able to read it before it changes its own copy.
    return sealRecord(handshake, {&body, 1}, &at, &offset, body.size(), out) && m_key.update();
}

bool RecordSealer::sealRecord(std::uint8_t type, std::span<const QByteArrayView> pieces, std::size_t *at,
                              qsizetype *offset, qsizetype size, QByteArray *out)
{
    // The last record under a key that has sealed its share is the key
    // update that leaves it; the client follows it as it follows one it
    // asked for.
    if (type != handshake && m_key.sequence() + 1 >= m_recordsPerKey && !updateKey(out))
        return false;
    unsigned char nonce[12];
    if (!m_key.nextNonce(nonce))
        return false;
    EVP_CIPHER_CTX *cipher = m_key.cipher();
    // The body, its real type, and the tag.
    const int sealedSize = int(size) + 1 + tagSize;
    const qsizetype start = out->size();
    out->resize(start + 5 + sealedSize);
    auto *record = reinterpret_cast<unsigned char *>(out->data() + start);
    record[0] = applicationData;
    record[1] = 3;
    record[2] = 3;
    record[3] = std::uint8_t(sealedSize >> 8);
    record[4] = std::uint8_t(sealedSize);
    unsigned char *sealed = record + 5;
    // The body and its type laid out first and sealed where they lie: one
    // call through OpenSSL's provider for all of it, which costs more than
    // the cipher does on a chat line.
    unsigned char *cursor = sealed;
    for (qsizetype left = size; left > 0;) {
        const QByteArrayView piece = pieces[*at];
        const qsizetype slice = std::min(left, piece.size() - *offset);
        std::memcpy(cursor, piece.data() + *offset, std::size_t(slice));
        cursor += slice;
        left -= slice;
        *offset += slice;
        if (*offset == piece.size()) {
            ++*at;
            *offset = 0;
        }
    }
    *cursor = type;
    const int plainSize = int(size) + 1;
    int done = 0;
    // Stream ciphers both: what goes in comes out at once, byte for byte.
    bool fine = EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, nonce) == 1
                && EVP_EncryptUpdate(cipher, nullptr, &done, record, 5) == 1
                && EVP_EncryptUpdate(cipher, sealed, &done, sealed, plainSize) == 1 && done == plainSize;
    sealed += plainSize;
    fine = fine && EVP_EncryptFinal_ex(cipher, sealed, &done) == 1 && done == 0
           && EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, tagSize, sealed) == 1;
    if (!fine) {
        out->truncate(start);
        return false;
    }
    return true;
}

} // namespace server
