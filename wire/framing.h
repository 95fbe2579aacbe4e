#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Messages framed inside TLS. Between this project's own client and server,
// which both offer the ALPN protocol "vortenix/2" in the handshake, each
// message is its length (4 bytes, big-endian) and then its bytes, so that
// messages need no gap between them and are never joined by time. A peer
// that offers nothing gets the unframed bytes of the plain port.
namespace wire {

inline constexpr QByteArrayView framedProtocol = "vortenix/2";
inline constexpr qsizetype frameHeaderBytes = 4;

QByteArray frame(QByteArrayView message);
void appendFrame(QByteArray &out, QByteArrayView message);
// The length that goes before a message of `size` bytes.
void writeFrameHeader(char *header, qsizetype size);

// Cuts a stream of frames into messages, whatever reads they come in.
class FrameReader
{
public:
    // A message over maxBytes is dropped whole, never cut, and told by its
    // first two bytes, as an unframed one is, as soon as they have come:
    // its header already says it is too long. One whose header declares
    // more than twice maxBytes is not skipped, since that would mean
    // reading more than a line's worth (up to 4 GiB) for nothing: it ends
    // the stream.
    explicit FrameReader(qsizetype maxBytes);

    // In the order they came: a message, or the first two bytes of one
    // that was too long.
    struct Piece
    {
        QByteArray bytes;
        bool oversized = false;
        // Too long to skip: nothing after it is read.
        bool endsStream = false;
    };
    QList<Piece> add(QByteArrayView bytes);
    // Within a frame: the stream ended in the middle of one, which is lost.
    bool midFrame() const { return !m_ended && (m_have > 0 || m_skipping > 0 || m_length >= 0); }

private:
    qsizetype m_maxBytes;
    quint32 m_header = 0;     // as far as it has come, big-endian
    qsizetype m_have = 0;     // bytes of the header so far
    qsizetype m_length = -1;  // of the frame being read, -1 between frames
    QByteArray m_pending;     // what came of it
    qsizetype m_skipping = 0; // bytes of an oversized frame still to pass
    bool m_told = false;      // the oversized frame's kind is told
    bool m_tooLongToSkip = false;
    bool m_ended = false;
    QByteArray m_oversizedKind;
};

} // namespace wire
