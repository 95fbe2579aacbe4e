/*
 * Drives the transcript view and the main window's user list as live widgets and checks their
 * contents, scrolling, selection, clipboard text and pixels. The transcript tests build a bare
 * TranscriptView and feed it through insertLine; the user list tests build a whole TForm1 and hand
 * raw "#U" messages to ClientSocket1Read, so no server is needed. A new Sandbox is made before
 * each test and destroyed after it, and the views and windows are locals that live inside that
 * span.
 */
#include "shell/mainwindow.h"

#include "platform/colors.h"
#include "platform/messageboxes.h"

#include "sandbox.h"

#include <QApplication>
#include <QClipboard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using shell::TranscriptView;

class tst_MainWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void transcriptKeepsNewestFirst();
    void insertReturnsToTopAndDropsSelection();
    void shiftedPaintMatchesFullPaint();
    void selectionCopiesText();
    void longLinesWrapWithoutBreaks();
    void tallLineCanBeReadToItsEnd();
    void hostileLinesPaint();
    void userListDrawsIconAndName();
    void userListHoldsManyNames();

private:
    std::optional<Sandbox> m_sandbox;
};

void tst_MainWindow::init()
{
    m_sandbox.emplace();
}

void tst_MainWindow::cleanup()
{
    m_sandbox.reset();
}

void tst_MainWindow::transcriptKeepsNewestFirst()
{
    TranscriptView view;
    QSignalSpy changed(&view, &TranscriptView::changed);
    view.insertLine(QStringLiteral("first"));
    view.insertLine(QStringLiteral("second"));
    QCOMPARE(view.line(0), QStringLiteral("second"));
    QCOMPARE(view.line(1), QStringLiteral("first"));
    QCOMPARE(changed.size(), 2);
    view.clear();
    QCOMPARE(view.lineCount(), 0);
    QCOMPARE(changed.size(), 2); // emptying notifies nothing
}

void tst_MainWindow::insertReturnsToTopAndDropsSelection()
{
    TranscriptView view;
    view.resize(421, 263);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 200; ++i)
        view.insertLine(QStringLiteral("line %1").arg(i));
    // A range is needed here: setValue clamps to the maximum, so without one the bar would stay at
    // 0 and the check after the insert would prove nothing.
    QVERIFY(view.verticalScrollBar()->maximum() > 0);
    view.verticalScrollBar()->setValue(50);
    view.selectAll();
    QVERIFY(!view.selectedText().isEmpty());
    view.insertLine(QStringLiteral("newest"));
    QCOMPARE(view.verticalScrollBar()->value(), 0);
    QVERIFY(view.selectedText().isEmpty());
}

void tst_MainWindow::shiftedPaintMatchesFullPaint()
{
    // New lines move what is on screen down instead of painting it again;
    // the result must be what a full paint draws.
    TranscriptView view;
    view.resize(421, 263);
    view.setFont(QFont(QStringLiteral("Liberation Mono")));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 40; ++i) {
        view.insertLine(i % 7 == 0 ? QStringLiteral("a long line that wraps ").repeated(3) + QString::number(i)
                                   : QStringLiteral("line %1").arg(i));
        // Lets each insert reach the screen by itself; without this the updates could merge into
        // one paint and nothing would be shifted.
        QCoreApplication::processEvents();
    }
    // What is on screen (the backing store), not a fresh rendering.
    const auto onScreen = [&] { return view.screen()->grabWindow(view.winId()).toImage(); };
    const QImage shifted = onScreen();
    view.viewport()->repaint();
    const QImage full = onScreen();
    // Two failed grabs would compare equal, so the first must be shown to hold an image.
    QVERIFY(!shifted.isNull());
    QCOMPARE(shifted, full);
}

void tst_MainWindow::selectionCopiesText()
{
    TranscriptView view;
    view.resize(421, 263);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.insertLine(QStringLiteral("older line"));
    view.insertLine(QStringLiteral("newer line"));

    view.selectAll();
    QTest::keySequence(&view, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("newer line\nolder line"));

    // A drag across part of the first line selects what it covered.
    const int lineY = 2 + view.fontMetrics().height() / 2;
    // lineY is the middle of the top row, with text starting 2 pixels in: a font height of 16
    // gives 2 + 8 = 10. The drag ends one advance of "newer" further right, just before the space,
    // so it covers exactly five characters.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(2, lineY));
    QTest::mouseMove(view.viewport(), QPoint(2 + view.fontMetrics().horizontalAdvance(QStringLiteral("newer")), lineY));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {},
                        QPoint(2 + view.fontMetrics().horizontalAdvance(QStringLiteral("newer")), lineY));
    QCOMPARE(view.selectedText(), QStringLiteral("newer"));
}

void tst_MainWindow::longLinesWrapWithoutBreaks()
{
    TranscriptView view;
    view.resize(421, 263);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QString longLine = QStringLiteral("word ").repeated(600);
    view.insertLine(longLine);
    view.insertLine(QStringLiteral("short"));
    QCOMPARE(view.line(1), longLine);
    // Wrapped, the long line fills more than the view: it can be scrolled
    // to, and nothing scrolls sideways.
    QVERIFY(view.verticalScrollBar()->maximum() >= 1);
    QVERIFY(!view.horizontalScrollBar()->isVisible());
}

void tst_MainWindow::tallLineCanBeReadToItsEnd()
{
    TranscriptView view;
    view.resize(421, 263);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QStringList words;
    // Stops adding once the joined text reaches 1500 characters; the numbered words are all
    // different, so a failure message shows where the view really ended.
    for (int i = 1; words.join(QLatin1Char(' ')).size() < 1500; ++i)
        words.append(QStringLiteral("w%1").arg(i));
    words.append(QStringLiteral("last"));
    view.insertLine(words.join(QLatin1Char(' ')));
    view.insertLine(QStringLiteral("newer"));

    // The keys walk down row by row until the end of the tall line.
    QScrollBar *bar = view.verticalScrollBar();
    view.setFocus();
    // The cap on presses turns a bar that stops moving into a failed check below instead of an
    // endless loop.
    for (int presses = 0; bar->value() < bar->maximum() && presses < 1000; ++presses)
        QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(bar->value(), bar->maximum());
    // What the bottom row of the view shows, selected with the mouse.
    QWidget *viewport = view.viewport();
    // Mirrors the top row: 2 pixels of margin, then half a row, up from the bottom edge. A
    // viewport 260 high and a font height of 16 give 260 - 2 - 8 = 250.
    const int row = viewport->height() - 2 - view.fontMetrics().height() / 2;
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(1, row));
    QTest::mouseMove(viewport, QPoint(viewport->width() - 1, row));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(viewport->width() - 1, row));
    QVERIFY2(view.selectedText().endsWith(QStringLiteral("last")), qPrintable(view.selectedText()));
}

void tst_MainWindow::hostileLinesPaint()
{
    TranscriptView view;
    view.resize(421, 263);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // One unbroken megabyte: laid out whole it would take minutes.
    view.insertLine(QString(1 << 20, QLatin1Char('x')));
    // The explicit length 7 keeps what follows the NUL: a, NUL, b, CR, LF, tab, c.
    view.insertLine(QString::fromLatin1("a\0b\r\n\tc", 7));
    QString upper;
    for (int c = 0x80; c <= 0xFF; ++c)
        upper.append(QChar(c));
    view.insertLine(upper);
    view.repaint();
    view.selectAll();
    // The long line alone is 1048576 characters, so a larger size means that more than it was
    // selected.
    QVERIFY(view.selectedText().size() > (1 << 20));
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    view.repaint();
}

void tst_MainWindow::userListDrawsIconAndName()
{
    TForm1 window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.ClientSocket1Read("#Uann;");
    QCoreApplication::processEvents(); // the list lays its items out later
    QCOMPARE(window.ListBox1->sizeHintForRow(0), 19);
    const QImage shot = window.ListBox1->viewport()->grab().toImage();
    const QColor background = platform::systemColor(platform::SystemColor::AppWorkSpace);
    const QImage icon = window.ListBox1->users()->icon().toImage();
    // The icon's red corner is transparent; its blue body is drawn 2 pixels in.
    QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);
    // The icon is drawn at (2, 2), so its transparent corner lets the background through there,
    // and its pixel (7, 13) lands on (9, 15).
    QCOMPARE(shot.pixelColor(2, 2), background);
    QCOMPARE(shot.pixelColor(2 + 7, 2 + 13), QColor(0x1E, 0x5A, 0xA8));
    // Some of the name's silver pixels stand right of the icon.
    bool nameDrawn = false;
    // Looks through 22 columns from 8 pixels past the icon, over the 19 pixels of the row; one
    // pixel unlike the background is enough.
    for (int x = icon.width() + 8; x < icon.width() + 30 && !nameDrawn; ++x) {
        for (int y = 0; y < 19 && !nameDrawn; ++y)
            nameDrawn = shot.pixelColor(x, y) != background;
    }
    QVERIFY(nameDrawn);
    for (int x = 0; x < icon.width() + 8; ++x)
        QCOMPARE(shot.pixelColor(x, 18), background);
}

void tst_MainWindow::userListHoldsManyNames()
{
    TForm1 window;
    window.show();
    QByteArray many = "#U";
    // Sent from u100000 down to u1, so finding u1 first shows that the list does not keep the
    // order of the message.
    for (int i = 100000; i > 0; --i)
        many += "u" + QByteArray::number(i) + ';';
    window.ClientSocket1Read(many);
    QCOMPARE(window.ListBox1->users()->names().size(), 100000);
    QCOMPARE(window.ListBox1->users()->names().first(), QStringLiteral("u1"));
    window.ListBox1->scrollToBottom();
    window.ListBox1->repaint();
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
