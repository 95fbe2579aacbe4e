// The log of what clients do, folded by address.

#include "server/log/log.h"

#include "wire/codec.h"
#include "wire/grammar.h"

#include <QTest>

#include <algorithm>
#include <vector>

class tst_Log : public QObject
{
    Q_OBJECT
private slots:
    void repeatedLogLinesAreFolded();
};

void tst_Log::repeatedLogLinesAreFolded()
{
    QStringList written;
    {
        // Long enough for the loop below on a loaded machine.
        server::FoldedLog log(1000, [&](const QString &line) { written.append(line); });
        const QHostAddress one(QStringLiteral("10.0.0.1")), other(QStringLiteral("10.0.0.2"));
        for (int i = 0; i < 1000; ++i)
            log.note("connect", one, QStringLiteral("connect 10.0.0.1:%1").arg(i));
        log.note("refusing", one, QStringLiteral("refusing 10.0.0.1:7"));
        log.note("connect", other, QStringLiteral("connect 10.0.0.2:1"));
        QCOMPARE(written, (QStringList{"connect 10.0.0.1:0", "refusing 10.0.0.1:7", "connect 10.0.0.2:1"}));
        // When the window is over, what was folded is counted in one line.
        QTRY_VERIFY(written.contains(QStringLiteral("999 more \"connect\" from 10.0.0.1 in 1 s")));
        QCOMPARE(written.size(), 4);
        log.note("connect", one, QStringLiteral("connect 10.0.0.1:1000"));
        log.note("connect", one, QStringLiteral("connect 10.0.0.1:1001"));
    }
    // Nothing counted is lost at the end either.
    QCOMPARE(written.mid(4), (QStringList{"connect 10.0.0.1:1000", "1 more \"connect\" from 10.0.0.1 in 1 s"}));
}

QTEST_GUILESS_MAIN(tst_Log)
#include "tst_log.moc"
