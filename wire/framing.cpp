/*
 * Puts a length in front of each message and cuts a received byte stream back into messages.
 * FrameReader keeps its place between calls to add(), so a header or a body may be split at any
 * byte. Its loop either passes over an oversized body, collects the header or collects the body,
 * and takes no more than that step still needs.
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
    while (!bytes.isEmpty()) {
        if (m_skipping > 0) {
            // The kind of an oversized message is told once its first two
            // bytes have passed.
            const qsizetype take = qMin(m_skipping, bytes.size());
            if (m_oversizedKind.size() < 2)
                m_oversizedKind.append(bytes.first(qMin<qsizetype>(take, 2 - m_oversizedKind.size())));
            m_skipping -= take;
            bytes = bytes.sliced(take);
            if (m_skipping == 0)
                read.append({std::exchange(m_oversizedKind, {}), true});
            continue;
        }
        // If a 4-byte message comes in reads of 3 and 5 bytes, the first leaves m_have at 3; the
        // second gives 1 byte to the header and 4 to the body.
        if (m_length < 0) {
            const qsizetype take = qMin(frameHeaderBytes - m_have, bytes.size());
            std::copy_n(bytes.data(), take, m_header + m_have);
            m_have += take;
            bytes = bytes.sliced(take);
            if (m_have < frameHeaderBytes)
                continue;
            // The header is used up here; from now on m_skipping or m_length tells that a frame is
            // open.
            m_have = 0;
            const quint32 length = qFromBigEndian<quint32>(m_header);
            if (m_maxBytes >= 0 && qint64(length) > m_maxBytes) {
                m_skipping = qsizetype(length);
                continue;
            }
            m_length = qsizetype(length);
            // An empty message has no body to wait for, and the loop may end with this header, so
            // it is handed out now.
            if (m_length == 0) {
                read.append({QByteArray(), false});
                m_length = -1;
                continue;
            }
            m_pending.reserve(m_length);
        }
        // This is 0 when the read ended with the header; m_length stays set and the next call goes
        // on from here.
        const qsizetype take = qMin(m_length - m_pending.size(), bytes.size());
        m_pending.append(bytes.first(take));
        bytes = bytes.sliced(take);
        if (m_pending.size() == m_length) {
            read.append({std::exchange(m_pending, {}), false});
            m_length = -1;
        }
    }
    return read;
}

} // namespace wire
