#pragma once

// The records a TLS 1.3 client sends once the handshake is done, opened
// here rather than by OpenSSL: the session's SSL object, about 21 KB a
// client with its buffers given back, is freed at the end of the
// handshake, and what is left of a connection's TLS is this, its sealer
// and the client's key.
//
// Outside input: every record is checked for its type and size before it
// is opened, a record that does not open ends the connection, and of the
// messages a client may send under its traffic key (RFC 8446, 4.6) only a
// key update is taken; anything else is refused.

#include "server/tls/traffickey.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>
#include <utility>

namespace server {

class RecordOpener
{
public:
    // Nothing for a suite it does not know or a secret of the wrong size.
    static std::unique_ptr<RecordOpener> make(std::uint16_t suite, QByteArrayView clientTrafficSecret);
    ~RecordOpener();
    RecordOpener(const RecordOpener &) = delete;
    RecordOpener &operator=(const RecordOpener &) = delete;

    // Bytes from the client, cut anywhere: what the whole records among
    // them carry is appended to `plaintext`, and `*records` counts them
    // (an empty one too, since each costs its opening). What is left of a
    // record waits for the rest. False when the client broke the
    // protocol or a record was tampered with; failure() says how, and
    // nothing more is opened.
    bool open(QByteArrayView received, QByteArray *plaintext, int *records = nullptr);

    // The client said goodbye (close_notify): nothing after it is read.
    bool closed() const { return m_closed; }
    // The client asked the server to update its key too; true once for
    // each time it asked.
    bool takeUpdateAsked() { return std::exchange(m_updateAsked, false); }
    QString failure() const { return m_failure; }
    // The alert RFC 8446 names for the failure, for the client to be sent
    // before the connection closes; 0 (close_notify) where none is due, as
    // after the client's own fatal alert.
    std::uint8_t alert() const { return m_alert; }

    // What the alerts say (6.2).
    enum Alert : std::uint8_t {
        UnexpectedMessage = 10,
        BadRecordMac = 20,
        RecordOverflow = 22,
        IllegalParameter = 47,
        DecodeError = 50,
        InternalError = 80,
    };

    // The largest record TLS 1.3 allows: 2^14 bytes, its type and 255 of
    // padding and tag (5.2).
    static constexpr int largestSealed = 16384 + 256;
    // The most a record may carry, its type and padding left out (5.4).
    static constexpr int largestPlaintext = 16384;

private:
    explicit RecordOpener(TrafficKey key);
    bool fail(std::uint8_t alert, const QString &why);
    // One whole record, `sealed` being what follows its header.
    bool openRecord(const unsigned char *header, QByteArrayView sealed, QByteArray *plaintext);
    bool takeHandshake(QByteArrayView bytes);

    TrafficKey m_key;
    QByteArray m_partial;   // a record not yet whole
    QByteArray m_handshake; // a key update in pieces
    bool m_closed = false;
    bool m_broken = false;
    bool m_updateAsked = false;
    QString m_failure;
    std::uint8_t m_alert = 0;
};

} // namespace server
