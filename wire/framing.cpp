/*
 * Puts a four-byte big-endian length before each message and cuts a received stream back into
 * messages. The reader keeps its position between calls to add(), so a read may end anywhere, even
 * inside the length. An accepted length leads to collecting that many bytes, one over the limit to
 * passing them by.
 */
#include "wire/framing.h"

#include <QtEndian>

namespace wire {

QByteArray frame(QByteArrayView message)
{
    QByteArray out;
    appendFrame(out, message);
    return out;
}

// Writes exactly four bytes, so the buffer must have that room; the cast keeps 32 bits, so size
// must fit them. 258 becomes 00 00 01 02.
void writeFrameHeader(char *header, qsizetype size)
{
    qToBigEndian(quint32(size), reinterpret_cast<uchar *>(header));
}

void appendFrame(QByteArray &out, QByteArrayView message)
{
    char header[frameHeaderBytes];
    writeFrameHeader(header, message.size());
    out.reserve(out.size() + frameHeaderBytes + message.size());
    out.append(header, frameHeaderBytes).append(message);
}

FrameReader::FrameReader(qsizetype maxBytes)
    : m_maxBytes(maxBytes)
{
}

QList<FrameReader::Piece> FrameReader::add(QByteArrayView bytes)
{
    QList<Piece> read;
    while (!bytes.isEmpty() && !m_ended) {
        if (m_skipping > 0) {
            // The kind of an oversized message is told once its first two
            // bytes are in, not when its last has passed.
            const qsizetype take = qMin(m_skipping, bytes.size());
            if (m_oversizedKind.size() < 2)
                m_oversizedKind.append(bytes.first(qMin<qsizetype>(take, 2 - m_oversizedKind.size())));
            m_skipping -= take;
            bytes = bytes.sliced(take);
            if (!m_told && (m_oversizedKind.size() == 2 || m_skipping == 0)) {
                m_told = true;
                read.append({std::exchange(m_oversizedKind, {}), true, m_ended = m_tooLongToSkip});
            }
            continue;
        }
        if (m_length < 0) {
            // A byte at a time into a number: four bytes at most, and no
            // buffer to overrun.
            while (m_have < frameHeaderBytes && !bytes.isEmpty()) {
                m_header = (m_header << 8) | uchar(bytes.front());
                bytes = bytes.sliced(1);
                ++m_have;
            }
            if (m_have < frameHeaderBytes)
                continue;
            const quint32 length = std::exchange(m_header, 0);
            m_have = 0;
            // A negative limit turns the check off. With a limit of 10, a length of 20 is skipped,
            // while 21 is over twice the limit and ends the stream.
            if (m_maxBytes >= 0 && qint64(length) > m_maxBytes) {
                m_skipping = qsizetype(length);
                m_told = false;
                m_tooLongToSkip = qint64(length) > 2 * qint64(m_maxBytes);
                continue;
            }
            m_length = qsizetype(length);
            // An empty message has no bytes to wait for and the loop stops on empty input, so it
            // must be delivered here.
            if (m_length == 0) {
                read.append({QByteArray(), false});
                m_length = -1;
                continue;
            }
            m_pending.reserve(m_length);
        }
        const qsizetype take = qMin(m_length - m_pending.size(), bytes.size());
        m_pending.append(bytes.first(take));
        bytes = bytes.sliced(take);
        if (m_pending.size() == m_length) {
            // The exchange empties m_pending, which the next frame's take is measured against.
            read.append({std::exchange(m_pending, {}), false});
            m_length = -1;
        }
    }
    return read;
}

} // namespace wire
