#pragma once

// The records the server writes to a TLS 1.3 client once the handshake is
// done, sealed here rather than by SSL_write.
//
// A chat line goes to every reader, each a record of its own: through
// OpenSSL's write path, with its record layer, memory buffer and error
// queue, a 60-byte record cost about 4 us, a third of a delivery. The
// record itself is one AEAD call over the line and a 5-byte header
// (RFC 8446, 5.2), with the key and nonce drawn from the server's traffic
// secret (7.3); that is all this does. What the client sends is opened by
// the session's RecordOpener; OpenSSL is gone once the handshake is done.

#include "server/tls/traffickey.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <memory>
#include <span>

namespace server {

class RecordSealer
{
public:
    // AES-GCM may seal about 2^24.5 full records under one key before an
    // attacker's odds of forging one grow past 2^-57 (RFC 8446, 5.5): the
    // server moves to its next key well inside that, on its own.
    static constexpr std::uint64_t recordsPerKey = std::uint64_t(1) << 23;

    // Nothing for a suite it does not know or a secret of the wrong size.
    static std::unique_ptr<RecordSealer> make(std::uint16_t suite, QByteArrayView trafficSecret,
                                              std::uint64_t recordsPerKey = RecordSealer::recordsPerKey);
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
    // A fatal alert (RFC 8446, 6.2), as a record: the last the client gets.
    bool fatalAlert(std::uint8_t description, QByteArray *out);
    // The answer to a client that asked for a key update (RFC 8446, 4.6.3):
    // a KeyUpdate record under this key, and every record after it under
    // the next one.
    bool updateKey(QByteArray *out);

private:
    RecordSealer(TrafficKey key, std::uint64_t recordsPerKey);
    bool sealAlert(std::uint8_t level, std::uint8_t description, QByteArray *out);
    // The next `size` bytes of the pieces, from piece `*at` at `*offset`.
    bool sealRecord(std::uint8_t type, std::span<const QByteArrayView> pieces, std::size_t *at, qsizetype *offset,
                    qsizetype size, QByteArray *out);

    TrafficKey m_key;
    std::uint64_t m_recordsPerKey;
};

} // namespace server
