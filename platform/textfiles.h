#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace platform {

// Lines as Windows-1251 text, each ended by CR LF.
template<typename Lines>
QByteArray linesAsWindows1251(const Lines &lines);

// Replaces the file with the lines; a failed write leaves the old file
// whole. Throws Failure("Cannot create file <shownName>").
void writeLinesFile(const QString &path, const QByteArray &content, const QString &shownName);

// The whole file. Throws Failure("Cannot open file <shownName>").
QByteArray readWholeFile(const QString &path, const QString &shownName);

} // namespace platform

#include "wire/codec.h"

#include <type_traits>

template<typename Lines>
QByteArray platform::linesAsWindows1251(const Lines &lines)
{
    QByteArray bytes;
    for (const auto &line : lines) {
        if constexpr (std::is_convertible_v<decltype(line), QByteArrayView>)
            bytes += line;
        else
            bytes += wire::toWindows1251(line);
        bytes += "\r\n";
    }
    return bytes;
}
