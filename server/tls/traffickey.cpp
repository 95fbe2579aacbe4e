/*
 * Derives the AEAD key and IV of one direction from a traffic secret and hands out one nonce per
 * record. make() checks suite and secret size through fits(), then keyWith() expands the secret
 * and keys the cipher context; nextNonce() combines the IV with the record count. update() expands
 * the current secret into the next and goes through keyWith() again, which sets the sequence back
 * to 0. The object owns its context and wipes secret and IV when moved from or destroyed.
 */
#include "server/tls/traffickey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <utility>

namespace server {
namespace {

// HKDF-Expand-Label with an empty context, for lengths up to one hash
// (RFC 8446, 7.1): one HMAC of the label and the counter 1.
bool expandLabel(const EVP_MD *hash, QByteArrayView secret, const char *label, unsigned char *out, int length)
{
    // The label "key" with length 16 fills 14 bytes: 00 10, 09, "tls13 key", 00, 01. The longest
    // label used, "traffic upd", takes 22; a new one has to stay within the 64.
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

namespace {

struct Primitives
{
    const EVP_CIPHER *cipher = nullptr;
    const EVP_MD *hash = nullptr;
};

// An unknown suite gives two null pointers; fits() tests the cipher first, so a null hash is not
// asked for its size.
Primitives primitivesOf(std::uint16_t suite)
{
    switch (TrafficKey::Suite(suite)) {
    case TrafficKey::Suite::Aes128GcmSha256:
        return {EVP_aes_128_gcm(), EVP_sha256()};
    case TrafficKey::Suite::Aes256GcmSha384:
        return {EVP_aes_256_gcm(), EVP_sha384()};
    case TrafficKey::Suite::Chacha20Poly1305Sha256:
        return {EVP_chacha20_poly1305(), EVP_sha256()};
    }
    return {};
}

} // namespace

bool TrafficKey::fits(std::uint16_t suite, qsizetype secretSize)
{
    const Primitives primitives = primitivesOf(suite);
    return primitives.cipher && secretSize == EVP_MD_get_size(primitives.hash);
}

std::optional<TrafficKey> TrafficKey::make(std::uint16_t suite, QByteArrayView secret, Use use)
{
    if (!fits(suite, secret.size()))
        return std::nullopt;
    const Primitives primitives = primitivesOf(suite);
    std::optional<TrafficKey> made(TrafficKey{});
    made->m_suiteCipher = primitives.cipher;
    made->m_hash = primitives.hash;
    made->m_use = use;
    made->m_cipher = EVP_CIPHER_CTX_new();
    if (!made->m_cipher || !made->keyWith(secret))
        return std::nullopt;
    return made;
}

// The context is taken over, not shared, so only one destructor frees it; the source keeps a null
// context and a secret size of 0.
TrafficKey::TrafficKey(TrafficKey &&other) noexcept
    : m_suiteCipher(other.m_suiteCipher)
    , m_hash(other.m_hash)
    , m_use(other.m_use)
    , m_cipher(std::exchange(other.m_cipher, nullptr))
    , m_secretSize(std::exchange(other.m_secretSize, 0))
    , m_sequence(other.m_sequence)
{
    std::memcpy(m_iv, other.m_iv, sizeof m_iv);
    std::memcpy(m_secret, other.m_secret, sizeof m_secret);
    OPENSSL_cleanse(other.m_iv, sizeof other.m_iv);
    OPENSSL_cleanse(other.m_secret, sizeof other.m_secret);
}

TrafficKey::~TrafficKey()
{
    EVP_CIPHER_CTX_free(m_cipher);
    OPENSSL_cleanse(m_iv, sizeof m_iv);
    OPENSSL_cleanse(m_secret, sizeof m_secret);
}

bool TrafficKey::keyWith(QByteArrayView secret)
{
    if (secret.size() > qsizetype(sizeof m_secret))
        return false;
    unsigned char key[32];
    const int keySize = EVP_CIPHER_get_key_length(m_suiteCipher);
    // Only the key is set here, without an IV: each record brings its own nonce from nextNonce().
    const bool keyed = keySize <= int(sizeof key) && expandLabel(m_hash, secret, "key", key, keySize)
                       && expandLabel(m_hash, secret, "iv", m_iv, int(sizeof m_iv))
                       && (m_use == Use::Seal ? EVP_EncryptInit_ex(m_cipher, m_suiteCipher, nullptr, key, nullptr)
                                              : EVP_DecryptInit_ex(m_cipher, m_suiteCipher, nullptr, key, nullptr))
                              == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!keyed)
        return false;
    // Kept, as OpenSSL keeps its own: the next key is drawn from it.
    OPENSSL_cleanse(m_secret, sizeof m_secret);
    // `secret` must not view m_secret, which has just been wiped; update() passes a buffer of its
    // own.
    std::memcpy(m_secret, secret.data(), std::size_t(secret.size()));
    m_secretSize = int(secret.size());
    m_sequence = 0;
    return true;
}

bool TrafficKey::nextNonce(unsigned char nonce[12])
{
    if (m_sequence == UINT64_MAX)
        return false;
    std::memcpy(nonce, m_iv, sizeof m_iv);
    // The sequence is XORed big-endian into the last 8 bytes, and the first 4 stay the IV's:
    // sequence 258 (0x0102) changes nonce[10] by 01 and nonce[11] by 02.
    for (int i = 0; i < 8; ++i)
        nonce[11 - i] ^= std::uint8_t(m_sequence >> (8 * i));
    ++m_sequence;
    return true;
}

bool TrafficKey::update()
{
    unsigned char next[EVP_MAX_MD_SIZE];
    // The next secret is as long as this one, which make() has matched to the hash, so one HMAC
    // block covers it.
    const int size = m_secretSize;
    const bool drawn = expandLabel(m_hash, QByteArrayView(reinterpret_cast<const char *>(m_secret), size),
                                   "traffic upd", next, size)
                       && keyWith(QByteArrayView(reinterpret_cast<const char *>(next), size));
    OPENSSL_cleanse(next, sizeof next);
    return drawn;
}

} // namespace server
