/*
 * Checks the platform layer under Qt Test: text filtering, path lookup, error reports, the
 * autostart entry, dialogs and fonts. A slot ending in _data fills a table, and the slot of the
 * same name without that ending runs once for each row, fetching columns by name. The slots share
 * no members and build what they need locally, but the clipboard and XDG_CONFIG_HOME belong to the
 * whole process. Widget tests show their window before they measure it or ask what is visible.
 */
#include "platform/autostart.h"
#include "wire/codec.h"
#include "platform/dialogs.h"
#include "platform/fonts.h"
#include "platform/failure.h"
#include "platform/messageboxes.h"
#include "platform/paths.h"
#include "platform/textfilter.h"

#include "workdir.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

using namespace platform;

// Qt Test runs the slots in the order they are declared here, not in the order of the bodies
// below.
class tst_Platform : public QObject
{
    Q_OBJECT
private slots:
    void plainBoxTextIsCentred();
    void comicStandInHasBothScripts();
    void saveDialogHasNoPlacesBar();
    void filterKeepsOnlyWindows1251_data();
    void filterKeepsOnlyWindows1251();
    void lineEditDropsUnrepresentableTyping();
    void pathsMatchWithoutCase();
    void errorReportAddsFullStop_data();
    void errorReportAddsFullStop();
    void guardedHandlerReportsAfterUnwinding();
    void applicationNameFromExecutable();
    void autostartEntryQuotesPathAndSetsFolder();
    void autostartWritesEntry();
};

void tst_Platform::filterKeepsOnlyWindows1251_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::newRow("latin and cyrillic stay") << QStringLiteral("ник Nick") << QStringLiteral("ник Nick");
    // Both signs lie outside the two alphabets, yet Windows-1251 has codes for them, so the filter
    // cannot go by script alone.
    QTest::newRow("euro and dash stay") << QStringLiteral("€—") << QStringLiteral("€—");
    // This emoji takes two UTF-16 units in a QString. Both must go: four units come in and two are
    // left.
    QTest::newRow("emoji dropped") << QStringLiteral("a😀b") << QStringLiteral("ab");
    QTest::newRow("chinese dropped") << QStringLiteral("中x") << QStringLiteral("x");
    QTest::newRow("greek dropped") << QStringLiteral("αβ!") << QStringLiteral("!");
}

void tst_Platform::filterKeepsOnlyWindows1251()
{
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    QCOMPARE(wire::keepWindows1251(typed), kept);
}

// The filter has to catch pasted text as well as typed keys. The paste lands after "ok", loses its
// two Chinese characters and keeps the space, which gives "ok да".
void tst_Platform::lineEditDropsUnrepresentableTyping()
{
    QLineEdit edit;
    restrictToWindows1251(&edit);
    edit.show();
    QTest::keyClicks(&edit, QStringLiteral("ok"));
    QApplication::clipboard()->setText(QStringLiteral("中文 да"));
    edit.paste();
    QCOMPARE(edit.text(), QStringLiteral("ok да"));
}

void tst_Platform::pathsMatchWithoutCase()
{
    WorkDir dir;
    // The result has forward slashes and the case found on disk, so LOG\log.txt comes back as
    // Log/log.txt.
    QCOMPARE(runtimePath(u"data\\user.dat"), QStringLiteral("data/user.dat"));
    QCOMPARE(runtimePath(u"Data\\1.bmp"), QStringLiteral("data/1.bmp"));
    QCOMPARE(runtimePath(u"LOG\\log.txt"), QStringLiteral("Log/log.txt"));
    // A missing file keeps its own name inside the resolved folder.
    QCOMPARE(runtimePath(u"DATA\\new.dat"), QStringLiteral("data/new.dat"));
    // With no folder to match, the name keeps its spelling and only the separator changes.
    QCOMPARE(runtimePath(u"nowhere\\x.dat"), QStringLiteral("nowhere/x.dat"));
}

void tst_Platform::errorReportAddsFullStop_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "File not found" << "File not found.";
    QTest::newRow("digit") << "Asynchronous socket error 10061" << "Asynchronous socket error 10061.";
    // The last character decides: this text opens with a quoted part but ends in a letter, so it
    // gets the full stop. The next row ends in the quote itself and stays as it is.
    QTest::newRow("quote") << "'x' is not a valid integer value" << "'x' is not a valid integer value.";
    QTest::newRow("closing quote") << "on API 'send'" << "on API 'send'";
    QTest::newRow("cyrillic letter") << "Ошибка" << "Ошибка.";
    QTest::newRow("full stop already") << "Done." << "Done.";
    QTest::newRow("empty") << "" << "";
}

void tst_Platform::errorReportAddsFullStop()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(errorReportText(text), shown);
}

// The wrapped handler throws, the exception does not escape the call, and the error box comes only
// later, from the event loop.
void tst_Platform::guardedHandlerReportsAfterUnwinding()
{
    RecordingMessageBoxes boxes;
    bool before = false;
    bool after = false;
    // A local struct cannot reach the test's variables by itself, so it is given pointers to the
    // two flags.
    struct Handler
    {
        bool *before;
        bool *after;
        void run()
        {
            *before = true;
            throw Failure(QStringLiteral("File not found"));
            *after = true;
        }
    } handler{&before, &after};
    guarded(&handler, &Handler::run)();
    QVERIFY(before);
    QVERIFY(!after);
    QVERIFY(boxes.shown.isEmpty()); // not inside the handler
    // The report waits for the event loop. This macro keeps processing events until the box
    // arrives or its time runs out, where a plain comparison would still see none.
    QTRY_COMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown.first(), (Box{BoxKind::Error, applicationName(), QStringLiteral("File not found.")}));
}

void tst_Platform::applicationNameFromExecutable()
{
    // The expected name is that of the test's own executable, so renaming the build target means
    // changing it here.
    QCOMPARE(applicationName(), QStringLiteral("tst_platform"));
}

void tst_Platform::autostartEntryQuotesPathAndSetsFolder()
{
    // Both paths hold a space. Exec is a command line, where a space would split the path, so it
    // is quoted; Path is a single value and is not.
    const QString entry = autostartEntry(QStringLiteral("/opt/my chat/vortenix"), QStringLiteral("/home/u/chat dir"));
    QVERIFY(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    QVERIFY(entry.contains(QStringLiteral("\nName=My App\n")));
    QVERIFY(entry.contains(QStringLiteral("\nExec=\"/opt/my chat/vortenix\"\n")));
    QVERIFY(entry.contains(QStringLiteral("\nPath=/home/u/chat dir\n")));

    // Characters that a shell or the entry format would read otherwise.
    const QString odd = autostartEntry(QStringLiteral("/a\"b$c`d\\e%f"), QStringLiteral("/w\nx"));
    // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar, backtick or
    // backslash, then the entry format doubles every backslash: $ ends up with two before it, and
    // one backslash becomes four. The percent sign is doubled because Exec reads it as a field
    // code.
    QVERIFY(odd.contains(QStringLiteral("\nExec=\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"\n")));
    // The line break becomes a backslash and an n, so the folder name cannot start a new line in
    // the entry.
    QVERIFY(odd.contains(QStringLiteral("\nPath=/w\\nx\n")));
}

void tst_Platform::autostartWritesEntry()
{
    WorkDir dir;
    // The entry goes to the autostart folder under this variable, so the user's real one is left
    // alone.
    qputenv("XDG_CONFIG_HOME", dir.file(QStringLiteral("config")).toUtf8());
    writeAutostartEntry();
    writeAutostartEntry(); // each use writes it again
    QFile file(dir.file(QStringLiteral("config/autostart/My App.desktop")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The path is compared as it stands, which holds while it has none of the characters escaped
    // in the test above.
    QVERIFY(text.contains(QStringLiteral("Exec=\"%1\"").arg(QCoreApplication::applicationFilePath())));
    QVERIFY(text.contains(QStringLiteral("Path=%1\n").arg(QDir::currentPath())));

    // A folder that cannot be made is the refused write of the Run value.
    dir.write(QStringLiteral("blocked"), "x");
    // This is a plain file, which cannot hold a folder whoever runs the test.
    qputenv("XDG_CONFIG_HOME", dir.file(QStringLiteral("blocked")).toUtf8());
    try {
        writeAutostartEntry();
        QFAIL("no failure");
    } catch (const Failure &f) {
        QCOMPARE(f.text(), QStringLiteral("Failed to set data for 'My App'"));
    }
    qunsetenv("XDG_CONFIG_HOME");
}

void tst_Platform::saveDialogHasNoPlacesBar()
{
    QFileDialog dialog;
    platform::prepareSaveDialog(dialog, QStringLiteral("*.txt"));
    dialog.show();
    // The sidebar is a widget of Qt's own dialog; a native one would have no such child to find.
    QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
    QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(dialog.nameFilters(), QStringList{"*.txt"});
    auto *sidebar = dialog.findChild<QWidget *>(QStringLiteral("sidebar"));
    QVERIFY(sidebar);
    // A child of a hidden window also counts as not visible, so this proves something only because
    // the dialog was shown first.
    QVERIFY(!sidebar->isVisible());
}

void tst_Platform::comicStandInHasBothScripts()
{
    // The user list mixes Latin and Cyrillic names: one face must draw both,
    // or the Cyrillic ones come out in a fallback of another size.
    const QString family = QFontInfo(platform::windowsFont(QStringLiteral("Comic Sans MS"), 13, true)).family();
    const QList<QFontDatabase::WritingSystem> scripts = QFontDatabase::writingSystems(family);
    QVERIFY2(scripts.contains(QFontDatabase::Latin) && scripts.contains(QFontDatabase::Cyrillic), qPrintable(family));
}

void tst_Platform::plainBoxTextIsCentred()
{
    // No icon, so no blank where one would be: the text sits in the middle.
    std::unique_ptr<QMessageBox> box = platform::makeMessageBox(
        {platform::BoxKind::Plain, QStringLiteral("vortenix"),
         QStringLiteral("Выберите кому вы хотите послать приватное сообщение!"), true});
    box->show();
    // The layout must settle before the label's position is read.
    QApplication::processEvents();
    auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    QVERIFY(label);
    const int left = label->x();
    // QRect::right() is the last column inside the label, hence the 1. In a box 300 wide, a label
    // at 20 with width 260 has right() 279, leaving 20 on each side.
    const int right = box->width() - label->geometry().right() - 1;
    QVERIFY2(qAbs(left - right) <= 2, qPrintable(QStringLiteral("left %1, right %2").arg(left).arg(right)));
}

QTEST_MAIN(tst_Platform)
#include "tst_platform.moc"
