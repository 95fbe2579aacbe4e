#pragma once

// An office's own certificate authority, and a certificate from it for
// 127.0.0.1, made as an administrator would, with the openssl command:
// ca.pem (and ca.key), host.pem and its key host.key, in `dir`.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

inline bool makeOfficeCertificate(const QString &dir)
{
    const auto openssl = [&](const QStringList &arguments) {
        QProcess tool;
        tool.setWorkingDirectory(dir);
        tool.start(QStringLiteral("openssl"), arguments);
        return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    };
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    QFile san(QDir(dir).filePath(QStringLiteral("san.ext")));
    return openssl(QStringList{"req", "-x509"} + ec
                   + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Office CA"})
           && openssl(QStringList{"req"} + ec
                      + QStringList{"-keyout", "host.key", "-out", "host.csr", "-subj", "/CN=127.0.0.1"})
           && san.open(QIODevice::WriteOnly) && san.write("subjectAltName=IP:127.0.0.1\n") > 0 && san.flush()
           && openssl({"x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                       "host.pem", "-days", "2", "-extfile", "san.ext"});
}
