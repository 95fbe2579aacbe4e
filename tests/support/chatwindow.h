/*
 * Wires a main window to settings fields the test owns, so that a test can fill in a port, trigger
 * the connect action and read back what the window shows.
 */
#pragma once

#include "shell/mainwindow.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

// The main window with the three settings fields that Connect reads.
struct ChatWindow
{
    explicit ChatWindow(const QString &nickName = QStringLiteral("user1"))
    {
        window.bindSettingsFields({&nick, &address, &port, &tls});
        nick.setText(nickName);
        address.setText(QStringLiteral("127.0.0.1"));
    }
    QStringList lines() const
    {
        QStringList shown;
        for (qsizetype i = 0; i < window.Memo1->lineCount(); ++i)
            shown.append(window.Memo1->line(i));
        return shown;
    }
    QString caption() const { return window.Label1->text(); }
    QStringList users() const { return window.ListBox1->users()->names(); }
    void connectTo(quint16 serverPort)
    {
        port.setText(QString::number(serverPort));
        window.connectAction->trigger();
    }
    bool waitForLine(const QString &line, int ms = 5000)
    {
        // The first line alone is compared, so a match further down does not count; the empty
        // check keeps first() off an empty list.
        return QTest::qWaitFor([&] { return !lines().isEmpty() && lines().first() == line; }, ms);
    }

    QLineEdit nick;
    QLineEdit address;
    QLineEdit port;
    QCheckBox tls; // "Шифрование (TLS)"
    // Declared last, so it is destroyed before the fields whose addresses it was given.
    TForm1 window;
};
