#include "server/tls/recordsealer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace server {
namespace {

constexpr std::uint8_t applicationData = 23;
constexpr std::uint8_t alert = 21;
constexpr int tagSize = 16;

// HKDF-Expand-Label with an empty context, for lengths up to one hash
// (RFC 8446, 7.1): one HMAC of the label and the counter 1.
bool expandLabel(const EVP_MD *hash, QByteArrayView secret, const char *label, unsigned char *out, int length)
{
    unsigned char info[64];
    const std::size_t labelSize = 6 + std::strlen(label);
    std::size_t at = 0;
    info[at++] = std::uint8_t(length >> 8);
    info[at++] = std::uint8_t(length);
    info[at++] = std::uint8_t(labelSize);
    std::memcpy(info + at, "tls13 ", 6);
    std::memcpy(info + at + 6, label, labelSize - 6);
    at += labelSize;
    info[at++] = 0; // no context
    info[at++] = 1; // the first block
    unsigned char block[EVP_MAX_MD_SIZE];
    unsigned int blockSize = 0;
    if (!HMAC(hash, secret.data(), int(secret.size()), info, at, block, &blockSize) || int(blockSize) < length)
        return false;
    std::memcpy(out, block, std::size_t(length));
    OPENSSL_cleanse(block, sizeof block);
    return true;
}

} // namespace

std::unique_ptr<RecordSealer> RecordSealer::make(std::uint16_t suite, QByteArrayView trafficSecret)
{
    const EVP_CIPHER *cipher = nullptr;
    const EVP_MD *hash = nullptr;
    switch (Suite(suite)) {
    case Suite::Aes128GcmSha256:
        cipher = EVP_aes_128_gcm();
        hash = EVP_sha256();
        break;
    case Suite::Aes256GcmSha384:
        cipher = EVP_aes_256_gcm();
        hash = EVP_sha384();
        break;
    case Suite::Chacha20Poly1305Sha256:
        cipher = EVP_chacha20_poly1305();
        hash = EVP_sha256();
        break;
    }
    if (!cipher || trafficSecret.size() != EVP_MD_get_size(hash))
        return nullptr;
    std::unique_ptr<RecordSealer> sealer(new RecordSealer);
    unsigned char key[32];
    const int keySize = EVP_CIPHER_get_key_length(cipher);
    sealer->m_cipher = EVP_CIPHER_CTX_new();
    const bool made = sealer->m_cipher && keySize <= int(sizeof key)
                      && expandLabel(hash, trafficSecret, "key", key, keySize)
                      && expandLabel(hash, trafficSecret, "iv", sealer->m_iv, int(sizeof sealer->m_iv))
                      && EVP_EncryptInit_ex(sealer->m_cipher, cipher, nullptr, key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    return made ? std::move(sealer) : nullptr;
}

RecordSealer::~RecordSealer()
{
    EVP_CIPHER_CTX_free(m_cipher);
    OPENSSL_cleanse(m_iv, sizeof m_iv);
}

bool RecordSealer::seal(std::span<const QByteArrayView> pieces, QByteArray *out, qsizetype largestRecord)
{
    qsizetype total = 0;
    for (const QByteArrayView piece : pieces)
        total += piece.size();
    const qsizetype before = out->size();
    std::size_t at = 0;
    qsizetype offset = 0;
    for (qsizetype done = 0; done < total; done += largestRecord) {
        if (!sealRecord(applicationData, pieces, &at, &offset, std::min(largestRecord, total - done), out)) {
            out->truncate(before);
            return false;
        }
    }
    return true;
}

bool RecordSealer::closeNotify(QByteArray *out)
{
    static const char closing[] = {1, 0}; // warning, close_notify
    const QByteArrayView alertBody(closing, 2);
    std::size_t at = 0;
    qsizetype offset = 0;
    return sealRecord(alert, {&alertBody, 1}, &at, &offset, alertBody.size(), out);
}

bool RecordSealer::sealRecord(std::uint8_t type, std::span<const QByteArrayView> pieces, std::size_t *at,
                              qsizetype *offset, qsizetype size, QByteArray *out)
{
    // A sequence may never repeat under one key: at its end, nothing more.
    if (m_sequence == UINT64_MAX)
        return false;
    unsigned char nonce[12];
    std::memcpy(nonce, m_iv, sizeof nonce);
    for (int i = 0; i < 8; ++i)
        nonce[11 - i] ^= std::uint8_t(m_sequence >> (8 * i));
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
    int done = 0;
    bool fine = EVP_EncryptInit_ex(m_cipher, nullptr, nullptr, nullptr, nonce) == 1
                && EVP_EncryptUpdate(m_cipher, nullptr, &done, record, 5) == 1;
    // Stream ciphers both: what goes in comes out at once, byte for byte.
    for (qsizetype left = size; fine && left > 0;) {
        const QByteArrayView piece = pieces[*at];
        const qsizetype slice = std::min(left, piece.size() - *offset);
        fine = EVP_EncryptUpdate(m_cipher, sealed, &done,
                                 reinterpret_cast<const unsigned char *>(piece.data() + *offset), int(slice))
                   == 1
               && done == slice;
        sealed += slice;
        left -= slice;
        *offset += slice;
        if (*offset == piece.size()) {
            ++*at;
            *offset = 0;
        }
    }
    fine = fine && EVP_EncryptUpdate(m_cipher, sealed, &done, &type, 1) == 1 && done == 1;
    sealed += 1;
    fine = fine && EVP_EncryptFinal_ex(m_cipher, sealed, &done) == 1 && done == 0
           && EVP_CIPHER_CTX_ctrl(m_cipher, EVP_CTRL_AEAD_GET_TAG, tagSize, sealed) == 1;
    if (!fine) {
        out->truncate(start);
        return false;
    }
    ++m_sequence;
    return true;
}

} // namespace server
