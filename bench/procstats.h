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

// The CPU one thread of a process has used (its main thread: tid = pid).
inline double threadCpuSeconds(qint64 pid, qint64 tid)
{
    QFile stat(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
    return (fields.value(12).toDouble() + fields.value(13).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// A memory figure of /proc/<pid>/status ("VmHWM:", "VmRSS:"), in MB.
inline double statusMb(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray name(field);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// A process's peak resident memory, and what it holds now.
inline double peakResidentMb(qint64 pid)
{
    return statusMb(pid, "VmHWM:");
}

inline double currentResidentMb(qint64 pid)
{
    return statusMb(pid, "VmRSS:");
}

// The folder where the servers a benchmark starts keep the key they make,
// not the user's own.
inline QTemporaryDir &benchState()
{
    static QTemporaryDir dir;
    return dir;
}
