#pragma once

// One direction of a TLS 1.3 connection after its handshake: the AEAD key
// and IV drawn from a traffic secret (RFC 8446, 7.3), the record sequence,
// and the secret itself, from which a key update draws the next (7.2).
// Both the records the server seals and those it opens use one.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_md_st;

namespace server {

class TrafficKey
{
public:
    // The cipher suites of TLS 1.3 that OpenSSL negotiates, by their
    // number (RFC 8446, B.4).
    enum class Suite : std::uint16_t {
        Aes128GcmSha256 = 0x1301,
        Aes256GcmSha384 = 0x1302,
        Chacha20Poly1305Sha256 = 0x1303,
    };
    enum class Use { Seal, Open };
    static constexpr int tagSize = 16;

    // Nothing for a suite it does not know or a secret of the wrong size.
    // Held by value where it is used: each record reads it, and one more
    // pointer to follow was one more cache miss a delivery.
    static std::optional<TrafficKey> make(std::uint16_t suite, QByteArrayView secret, Use use);
    // Whether make() takes this suite and a secret of this size.
    static bool fits(std::uint16_t suite, qsizetype secretSize);
    ~TrafficKey();
    TrafficKey(TrafficKey &&other) noexcept;
    TrafficKey(const TrafficKey &) = delete;
    TrafficKey &operator=(const TrafficKey &) = delete;
    TrafficKey &operator=(TrafficKey &&) = delete;

    // The cipher, keyed, for the record whose nonce nextNonce() gave.
    evp_cipher_ctx_st *cipher() const { return m_cipher; }
    // The nonce of the next record, and the sequence moved on; false once
    // the sequence is spent, since a nonce may never repeat under a key.
    bool nextNonce(unsigned char nonce[12]);
    // The next secret and its key, the sequence from 0 again (a key update).
    bool update();
    // Records sealed or opened under this key so far.
    std::uint64_t sequence() const { return m_sequence; }

private:
    TrafficKey() = default;
    bool keyWith(QByteArrayView secret);

    const evp_cipher_st *m_suiteCipher = nullptr;
    const evp_md_st *m_hash = nullptr;
    Use m_use = Use::Seal;
    evp_cipher_ctx_st *m_cipher = nullptr;
    // In place, never in a buffer that grows or is shared: a copy left
    // behind by a reallocation would never be cleansed.
    unsigned char m_secret[48] = {};
    int m_secretSize = 0;
    unsigned char m_iv[12] = {};
    std::uint64_t m_sequence = 0;
};

} // namespace server
