#pragma once

// What the benchmarks read of a process from /proc.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <unistd.h>

// Processor seconds a process has used; with inKernel only those spent in
// the kernel, where on loopback a write also runs the receiver's side of TCP.
inline double cpuSeconds(qint64 pid, bool inKernel = false)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // After the name in parentheses, which may hold spaces: utime is the
    // 12th field, stime the 13th.
    const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
    const double ticks = fields.value(13).toDouble() + (inKernel ? 0 : fields.value(12).toDouble());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// A process's peak resident memory in MB.
inline double peakResidentMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// Resident memory now, as /proc/<pid>/status says.
inline double currentResidentMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// The folder where the servers a benchmark starts keep the key they make,
// not the user's own.
inline QTemporaryDir &benchState()
{
    static QTemporaryDir dir;
    return dir;
}
