#pragma once

#include <QByteArray>
#include <QtEndian>

// Kept in a header: the playback module, which links no library of ours,
// uses it as well as the program.
namespace platform {

// How long a wave file sounds, in milliseconds: its data chunk over the byte
// rate of its format chunk. Zero for bytes whose chunks say nothing sensible.
inline int waveMilliseconds(const QByteArray &file)
{
    quint32 byteRate = 0;
    for (qsizetype at = 12; at + 8 <= file.size();) {
        const QByteArray id = file.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(file.constData() + at + 4);
        if (id == "fmt " && at + 20 <= file.size())
            byteRate = qFromLittleEndian<quint32>(file.constData() + at + 16);
        else if (id == "data")
            return byteRate ? int(qMin<quint64>(1000ULL * size / byteRate, 3600000)) : 0;
        at += 8 + qsizetype(size) + (size & 1);
    }
    return 0;
}

} // namespace platform
