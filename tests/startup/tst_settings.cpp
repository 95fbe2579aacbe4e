/*
 * Drives the settings dialogs through their widgets and compares the files they leave in the data
 * folder byte for byte. It also goes the other way, reading such files back with
 * startup::readFirstLine or with the start-up tick of a fresh WindowSet. Each test function and
 * each data row gets its own Sandbox from init(), so a test may delete, rewrite or lock files
 * without disturbing the next. Error boxes are checked through the sandbox's record of them. The
 * last two tests follow the main window's actions into the colour, nick and address dialogs.
 */
#include "startup/settingsfiles.h"
#include "startup/windowset.h"

#include "platform/colors.h"
#include "platform/failure.h"
#include "platform/messageboxes.h"

#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QAccessible>
#include <QTest>
#include <unistd.h>

using platform::BoxKind;

class tst_Settings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void nickDialogWritesFile_data();
    void nickDialogWritesFile();
    void addressDialogWritesBothFiles();
    void soundDialogKeepsTheNotificationChoice();
    void enterInFieldDoesNotStore();
    void missingFolderKeepsDialogOpen();
    void readOnlyFileIsRefused();
    void firstLineIsRead_data();
    void firstLineIsRead();
    void readFailures();
    void colourDialogRecoloursTranscript();
    void menuShowsDialogs();

private:
    // Holds a value only between init() and cleanup(). The optional lets it be built anew for
    // every test while the test object itself lives through the whole run.
    std::optional<Sandbox> m_sandbox;
};

void tst_Settings::init()
{
    m_sandbox.emplace();
}

void tst_Settings::cleanup()
{
    // Runs after the test function has returned, so its local dialogs and window sets are
    // destroyed before the sandbox they worked in.
    m_sandbox.reset();
}

void tst_Settings::nickDialogWritesFile_data()
{
    QTest::addColumn<QString>("nick");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("nick and CR LF") << "user1" << QByteArray("user1\r\n");
    QTest::newRow("trailing space kept") << "user1 " << QByteArray("user1 \r\n");
    // An empty nick is not refused, and the line end is still written: two bytes, not an empty
    // file.
    QTest::newRow("empty nick stored") << "" << QByteArray("\r\n");
    // One byte per letter: four letters and CR LF make six bytes. UTF-8 would need eight for the
    // letters alone.
    QTest::newRow("cyrillic in windows-1251") << QStringLiteral("Вася") << QByteArray("\xC2\xE0\xF1\xFF\r\n");
}

void tst_Settings::nickDialogWritesFile()
{
    QFETCH(QString, nick);
    QFETCH(QByteArray, bytes);
    TForm3 dialog;
    dialog.show();
    dialog.Edit1->setText(nick);
    QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/user.dat")), bytes);
    QVERIFY(!dialog.isVisible());
}

void tst_Settings::addressDialogWritesBothFiles()
{
    TForm15 dialog;
    dialog.show();
    dialog.Edit1->setText(QStringLiteral("chat.local"));
    dialog.Edit2->setText(QStringLiteral("5000"));
    QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
    // Unlike the nick, these values are stored without a line end, so the file holds exactly the
    // typed characters.
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/ip.dat")), QByteArray("chat.local"));
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/port.dat")), QByteArray("5000"));
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/tls.dat")), QByteArray("0"));
    QVERIFY(!dialog.isVisible());

    // The encryption choice is kept beside them, and read at the next start.
    dialog.show();
    dialog.CheckBox1->setChecked(true);
    QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/tls.dat")), QByteArray("1"));
    {
        // A second WindowSet plays the next start of the program. Calling startupTick() directly
        // saves waiting for the timer, and the block destroys the windows before the file is taken
        // away.
        WindowSet windows;
        windows.startupTick();
        QVERIFY(windows.Form15->CheckBox1->isChecked());
    }
    // A folder from before has no such file: plain, and no complaint.
    QFile::remove(m_sandbox->dir.file(QStringLiteral("data/tls.dat")));
    {
        WindowSet windows;
        windows.startupTick();
        QVERIFY(!windows.Form15->CheckBox1->isChecked());
        QVERIFY(m_sandbox->boxes.texts(platform::BoxKind::Error).isEmpty());
    }

    // Nothing is validated: what was typed is stored.
    dialog.show();
    dialog.Edit1->clear();
    dialog.Edit2->setText(QStringLiteral("port?"));
    QTest::keyClick(dialog.BitBtn1, Qt::Key_Space);
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/ip.dat")), QByteArray());
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/port.dat")), QByteArray("port?"));
}

void tst_Settings::soundDialogKeepsTheNotificationChoice()
{
    // Shipped on; a click acts at once and is kept for the next start.
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/notify.dat")), QByteArray("1"));
    {
        WindowSet windows;
        windows.startupTick();
        QVERIFY(windows.Form7->notify->isChecked());
        windows.enterChat();
        windows.Form7->show();
        // click() flips the box from on to off, and the file is compared straight afterwards: no
        // Ok button stands between the choice and the disk.
        windows.Form7->notify->click();
        QVERIFY2(!windows.Form7->notify->isChecked(), qPrintable(m_sandbox->boxes.texts(platform::BoxKind::Error).join(',')));
        QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/notify.dat")), QByteArray("0"));
        // As a screen reader changes it: its toggle action, no click.
        QAccessibleInterface *box = QAccessible::queryAccessibleInterface(windows.Form7->notify);
        QVERIFY(box && box->actionInterface());
        // Toggling emits toggled() but not clicked(), so a store tied to clicked() alone would
        // leave the old 0 in the file here.
        box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QVERIFY(windows.Form7->notify->isChecked());
        QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/notify.dat")), QByteArray("1"));
        // Leaves 0 on disk for the next block. With the shipped 1 there, a start that ignored the
        // file could not be told from one that read it.
        box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/notify.dat")), QByteArray("0"));
    }
    {
        WindowSet windows;
        windows.startupTick();
        QVERIFY(!windows.Form7->notify->isChecked());
    }
    // A folder from before has none: on, and no complaint.
    QFile::remove(m_sandbox->dir.file(QStringLiteral("data/notify.dat")));
    WindowSet windows;
    windows.startupTick();
    QVERIFY(windows.Form7->notify->isChecked());
    QVERIFY(m_sandbox->boxes.texts(platform::BoxKind::Error).isEmpty());
}

void tst_Settings::enterInFieldDoesNotStore()
{
    // Taken before the key press, so the check does not depend on what nick the sandbox ships.
    const QByteArray before = m_sandbox->dir.read(QStringLiteral("data/user.dat"));
    TForm3 dialog;
    dialog.show();
    dialog.Edit1->setFocus();
    dialog.Edit1->setText(QStringLiteral("changed"));
    QTest::keyClick(dialog.Edit1, Qt::Key_Return);
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/user.dat")), before);
    QVERIFY(dialog.isVisible());
}

void tst_Settings::missingFolderKeepsDialogOpen()
{
    QDir(m_sandbox->dir.file(QStringLiteral("data"))).removeRecursively();
    TForm15 dialog;
    dialog.show();
    dialog.Edit1->setText(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
    // The retry keeps the event loop turning, so it does not matter whether the box comes within
    // the click or after it. Comparing the whole list also demands a single box, although a
    // successful store writes three files.
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{QStringLiteral("Invalid filename.")});
    QVERIFY(dialog.isVisible());
    QVERIFY(!QFile::exists(m_sandbox->dir.file(QStringLiteral("data/ip.dat"))));
}

void tst_Settings::readOnlyFileIsRefused()
{
    // Permission bits do not bind the superuser: the store would succeed and the expected box
    // would never come.
    if (::geteuid() == 0)
        QSKIP("root may write any file");
    // The owner keeps the right to read, so the last comparison can still show that the refused
    // store left the old bytes in place.
    QFile::setPermissions(m_sandbox->dir.file(QStringLiteral("data/user.dat")), QFile::ReadOwner);
    TForm3 dialog;
    dialog.show();
    dialog.Edit1->setText(QStringLiteral("x"));
    QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{QStringLiteral("File access denied.")});
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("data/user.dat")), QByteArray("user\r\n"));
}

void tst_Settings::firstLineIsRead_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("value");
    QTest::newRow("CR LF") << QByteArray("user1\r\nrest") << "user1";
    QTest::newRow("LF") << QByteArray("a b\nrest") << "a b";
    QTest::newRow("no line end") << QByteArray("5000") << "5000";
    // An empty file is a valid one and gives an empty string. Only a file that cannot be opened
    // fails, as readFailures() checks.
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("windows-1251") << QByteArray("\xCD\xE8\xEA\r\n") << QStringLiteral("Ник");
}

void tst_Settings::firstLineIsRead()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, value);
    m_sandbox->dir.write(QStringLiteral("data/user.dat"), bytes);
    // Written above with a slash and read here with a backslash, so the reader has to translate
    // the separator itself.
    QCOMPARE(startup::readFirstLine(QStringLiteral("data\\user.dat")), value);
    // The data folder answers to either spelling.
    QCOMPARE(startup::readFirstLine(QStringLiteral("Data\\USER.dat")), value);
}

void tst_Settings::readFailures()
{
    // Gives an empty string when nothing was thrown. The expected texts are not empty, so a read
    // that wrongly succeeds fails the comparison.
    const auto failureOf = [](const QString &path) {
        try {
            startup::readFirstLine(path);
        } catch (const platform::Failure &f) {
            return f.text();
        }
        return QString();
    };
    // The two failures differ by what is missing: the file alone, or the folder around it. The
    // file has to go first, since the second step removes everything.
    QFile::remove(m_sandbox->dir.file(QStringLiteral("data/ip.dat")));
    QCOMPARE(failureOf(QStringLiteral("data\\ip.dat")), QStringLiteral("File not found"));
    QDir(m_sandbox->dir.file(QStringLiteral("data"))).removeRecursively();
    QCOMPARE(failureOf(QStringLiteral("data\\port.dat")), QStringLiteral("Invalid filename"));
}

void tst_Settings::colourDialogRecoloursTranscript()
{
    WindowSet windows;
    windows.Form1->colorsAction->trigger();
    QCOMPARE(windows.Form9->colorf->count(), 47);
    QCOMPARE(windows.Form9->colorf->itemText(0), QStringLiteral("Black"));
    QCOMPARE(windows.Form9->colort->itemText(46), QStringLiteral("Window Text"));
    // Ok has not been pressed yet, so opening the dialog must leave the transcript in other
    // colours than the pickers' preselected ones, which are applied further down.
    QCOMPARE(windows.Form1->Memo1->backgroundColor(), platform::systemColor(platform::SystemColor::AppWorkSpace));
    QCOMPARE(windows.Form1->Memo1->textColor(), QColor(Qt::white));

    // Ok without touching the pickers still recolours: desktop and 3D light.
    windows.Form1->colorsAction->trigger();
    QVERIFY(windows.Form9->isVisible());
    // Every entry shows a swatch of its colour.
    const QImage swatch = windows.Form9->colorf->itemIcon(4).pixmap(16, 12).toImage();
    // The middle of the 16 by 12 swatch, clear of any border drawn around it.
    QCOMPARE(swatch.pixelColor(8, 6), QColor(0, 0, 0x80)); // Navy
    QTest::mouseClick(windows.Form9->BitBtn1, Qt::LeftButton);
    QCOMPARE(windows.Form1->Memo1->backgroundColor(), platform::systemColor(platform::SystemColor::Background));
    QCOMPARE(windows.Form1->Memo1->textColor(), platform::systemColor(platform::SystemColor::Light3D));
    QVERIFY(!windows.Form9->isVisible());

    // Entries are found by name, so their order in the list does not matter here. A name that is
    // not there gives index -1, which selects nothing.
    windows.Form9->colorf->setCurrentIndex(windows.Form9->colorf->findText(QStringLiteral("Navy")));
    windows.Form9->colort->setCurrentIndex(windows.Form9->colort->findText(QStringLiteral("Yellow")));
    QTest::mouseClick(windows.Form9->BitBtn1, Qt::LeftButton);
    QCOMPARE(windows.Form1->Memo1->backgroundColor(), QColor(0, 0, 0x80));
    QCOMPARE(windows.Form1->Memo1->textColor(), QColor(0xFF, 0xFF, 0));
}

void tst_Settings::menuShowsDialogs()
{
    WindowSet windows;
    windows.Form1->nickAction->trigger();
    QVERIFY(windows.Form3->isVisible());
    windows.Form1->addressAction->trigger();
    QVERIFY(windows.Form15->isVisible());
    // Connect reads the fields as they stand, stored or not.
    windows.Form15->Edit1->setText(QString());
    // The port is filled in, so the empty address is the only thing Connect can complain about.
    windows.Form15->Edit2->setText(QStringLiteral("1"));
    windows.Form3->Edit1->setText(QStringLiteral("typed"));
    windows.Form1->connectAction->trigger();
    // The nick is taken over even though the connection attempt ends in an error.
    QCOMPARE(windows.Form1->CurrentNick, QStringLiteral("typed"));
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{QStringLiteral("No address specified.")});
}

// Supplies main() with a QApplication. The moc file has to be included below because the Q_OBJECT
// class is declared in this source file and not in a header.
QTEST_MAIN(tst_Settings)
#include "tst_settings.moc"
