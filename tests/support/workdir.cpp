/*
 * Sets up a scratch folder and enters it, so that relative paths used by the code under test
 * resolve there, and goes back to the earlier directory at the end.
 */
#include "workdir.h"

#include <QDir>
#include <QFile>

WorkDir::WorkDir(bool withData)
    : m_previous(QDir::currentPath())
{
    QDir dir(m_dir.path());
    if (withData) {
        dir.mkdir(QStringLiteral("data"));
        const QDir source(QStringLiteral(VORTENIX_DATA_DIR));
        for (const QString &name : source.entryList(QDir::Files))
            QFile::copy(source.filePath(name), dir.filePath(QStringLiteral("data/") + name));
    }
    dir.mkdir(QStringLiteral("Log"));
    dir.mkdir(QStringLiteral("news"));
    QDir::setCurrent(m_dir.path());
}

WorkDir::~WorkDir()
{
    // Done before m_dir, destroyed after this body, removes the folder.
    QDir::setCurrent(m_previous);
}

QByteArray WorkDir::read(const QString &relative) const
{
    QFile f(file(relative));
    // A file that cannot be opened reads the same as an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void WorkDir::write(const QString &relative, const QByteArray &bytes) const
{
    QFile f(file(relative));
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}
