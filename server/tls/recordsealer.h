#pragma once

// The records the server writes to a TLS 1.3 client once the handshake is
// done, sealed here rather than by SSL_write.
//
// A chat line goes to every reader, each a record of its own: through
// OpenSSL's write path, with its record layer, memory buffer and error
// queue, a 60-byte record cost about 4 us, a third of a delivery. The
// record itself is one AEAD call over the line and a 5-byte header
// (RFC 8446, 5.2), with the key and nonce drawn from the server's traffic
// secret (7.3); that is all this does. OpenSSL keeps reading what the client
// sends, with keys of its own; it must not write again once this has begun
// (the same key and sequence would repeat a nonce), so whatever it would
// send is dropped (see TlsSession).

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;

namespace server {

class RecordSealer
{
public:
    // The cipher suites of TLS 1.3 that OpenSSL negotiates, by their
    // number (RFC 8446, B.4).
    enum class Suite : std::uint16_t {
        Aes128GcmSha256 = 0x1301,
        Aes256GcmSha384 = 0x1302,
        Chacha20Poly1305Sha256 = 0x1303,
    };

    // Nothing for a suite it does not know or a secret of the wrong size.
    static std::unique_ptr<RecordSealer> make(std::uint16_t suite, QByteArrayView trafficSecret);
    ~RecordSealer();
    RecordSealer(const RecordSealer &) = delete;
    RecordSealer &operator=(const RecordSealer &) = delete;

    // Appends the pieces, one after the other, to `out` as application
    // data, in records of at most `largestRecord` bytes of them: frames and
    // their headers go out together without being copied together first.
    // False if the cipher failed; nothing is then appended.
    bool seal(std::span<const QByteArrayView> pieces, QByteArray *out, qsizetype largestRecord = 16384);
    // The close_notify alert, as a record.
    bool closeNotify(QByteArray *out);

private:
    RecordSealer() = default;
    // The next `size` bytes of the pieces, from piece `*at` at `*offset`.
    bool sealRecord(std::uint8_t type, std::span<const QByteArrayView> pieces, std::size_t *at, qsizetype *offset,
                    qsizetype size, QByteArray *out);

    evp_cipher_ctx_st *m_cipher = nullptr;
    unsigned char m_iv[12] = {};
    std::uint64_t m_sequence = 0;
};

} // namespace server
