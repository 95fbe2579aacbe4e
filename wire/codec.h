#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The wire and every data file are single-byte Windows-1251 text.
namespace wire {

QByteArray toWindows1251(QStringView text);
QString fromWindows1251(QByteArrayView bytes);

// True when the character has a byte of its own in Windows-1251, so that
// what the user sees is exactly what is sent and stored.
bool isWindows1251(QChar c);
QString keepWindows1251(QStringView text);

} // namespace wire
