#pragma once

#include <QString>
#include <QTemporaryDir>

// A temporary working folder holding a copy of the shipped data folder and
// empty Log and news folders; the current directory while it lives.
class WorkDir
{
public:
    explicit WorkDir(bool withData = true);
    ~WorkDir();
    QString path() const { return m_dir.path(); }
    QString file(const QString &relative) const { return m_dir.filePath(relative); }
    QByteArray read(const QString &relative) const;
    void write(const QString &relative, const QByteArray &bytes) const;

private:
    QTemporaryDir m_dir;
    QString m_previous;
};
