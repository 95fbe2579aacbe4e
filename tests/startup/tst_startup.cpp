/*
 * Follows the program from its first moment to its exit: application set-up, window creation,
 * splash, tray, hiding and restoring, and closing. Most tests build a WindowSet in this process
 * and either let Form1's Timer1 bring up the splash or stop that timer and work in the chat
 * window, some of them with a ScriptedPeer at the other end of the connection. Command line,
 * missing display and media are also tested on the real client, run as a child process.
 * initTestCase() prepares the one QApplication for all tests, while init() gives each test and
 * data row a new Sandbox with known settings.
 */
#include "startup/application.h"
#include "startup/windowset.h"

#include "platform/failure.h"
#include "platform/messageboxes.h"
#include "platform/tray.h"

#include "scriptedpeer.h"
#include "sandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QWindow>
#include <QFileDialog>
#include <QSignalSpy>
#include <QProxyStyle>
#include <QScrollBar>
#include <QMessageBox>
#include <QTest>

using platform::BoxKind;

namespace {

// The main window on screen and connected to the peer, with the start-up
// tick held back so the splash stays out of the way.
bool connectMainWindow(WindowSet &windows, ScriptedPeer &peer)
{
    // Has to come before the waits below, which turn the event loop: a tick after 1000 ms would
    // hide and disable the window and load the stored settings over the two fields.
    windows.Form1->Timer1->stop();
    windows.Form15->Edit1->setText(QStringLiteral("127.0.0.1"));
    windows.Form15->Edit2->setText(QString::number(peer.port()));
    windows.Form1->show();
    // Connect reads the fields as they stand, so address and port must be filled in by now.
    // Neither is stored.
    windows.Form1->connectAction->trigger();
    // Success is returned rather than verified here, because QVERIFY leaves with a bare return and
    // fits only void functions. Callers wrap the result in QVERIFY; if the window is never
    // exposed, the socket is not waited for.
    return QTest::qWaitForWindowExposed(windows.Form1.get())
           && QTest::qWaitFor([&] { return windows.Form1->ClientSocket1->isEstablished(); });
}

} // namespace

class tst_Startup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void scrollTracksAreFlat();
    void timersAtCreation();
    void windowSetInItsOrder();
    void mainWindowFirstMakesTheRestOnceShown();
    void commandsOpenTheirWindows();
    void autopilotActsOnTheChatWindow();
    void enterPressesTheFocusedButton();
    void splashRunsItsTable();
    void firstTickShowsSplashAndLoadsSettings();
    void splashClickEntersChat_data();
    void splashClickEntersChat();
    void unreadableSettingsReportedOnce_data();
    void unreadableSettingsReportedOnce();
    void trayMenuOpensOnRightButtonOnly();
    void hideAndShowKeepTheChat_data();
    void hideAndShowKeepTheChat();
    void helpAndVersionNeedNoDisplay_data();
    void helpAndVersionNeedNoDisplay();
    void noDisplayIsSaidInOneLine();
    void mediaDecidesWhetherProgramStarts_data();
    void mediaDecidesWhetherProgramStarts();
    void exitClosesConnectionFirst_data();
    void exitClosesConnectionFirst();

private:
    std::optional<Sandbox> m_sandbox;
};

void tst_Startup::initTestCase()
{
    // The rest of these tests run the way the program does.
    startup::prepareApplication(*qApp);
    // Were this on, closing the last visible window while the main one is hidden in the tray would
    // end the program.
    QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
    const auto *style = qobject_cast<const QProxyStyle *>(QApplication::style());
    QVERIFY(style);
    QCOMPARE(style->baseStyle()->name(), QStringLiteral("windows"));
    // pixelSize() gives -1 for a font set in points, so this also shows that the size was set in
    // pixels and does not vary with the screen's resolution.
    QCOMPARE(QApplication::font().pixelSize(), 11);
    // QFontInfo names the family really in use, not the one asked for. Which of the two it is
    // depends on the fonts installed.
    QVERIFY((QStringList{"MS Sans Serif", "Liberation Sans"}).contains(QFontInfo(QApplication::font()).family()));
    // The dialogs Qt draws speak Russian, whatever the system locale.
    QFileDialog save;
    save.setAcceptMode(QFileDialog::AcceptSave);
    QCOMPARE(save.windowTitle(), QStringLiteral("Сохранить как"));
}

void tst_Startup::init()
{
    m_sandbox.emplace();
    // The second line must never reach the nick field; firstTickShowsSplashAndLoadsSettings()
    // expects plain "user1".
    m_sandbox->dir.write(QStringLiteral("data/user.dat"), "user1\r\nsecond line");
    m_sandbox->dir.write(QStringLiteral("data/ip.dat"), "127.0.0.1");
    m_sandbox->dir.write(QStringLiteral("data/port.dat"), "5000");
}

void tst_Startup::cleanup()
{
    // The override is set through a static call and would outlast the test that made it. Clearing
    // it here covers a test that failed halfway too.
    platform::TrayIcon::overrideAvailability(std::nullopt);
    m_sandbox.reset();
}

void tst_Startup::scrollTracksAreFlat()
{
    // A dithered track would make neighbouring pixels differ.
    for (int maximum : {0, 100}) {
        // With the range 0 to 100 the value stays 0 and the slider sits near the top, so row 200
        // of 240 shows bare track. The range 0 to 0 covers a bar with nothing to scroll.
        QScrollBar bar(Qt::Vertical);
        bar.setRange(0, maximum);
        bar.resize(16, 240);
        const QImage image = bar.grab().toImage();
        // One neighbour to the right and one below: a dither pattern alternates in both
        // directions, a flat colour in neither.
        QCOMPARE(image.pixelColor(8, 200), image.pixelColor(9, 200));
        QCOMPARE(image.pixelColor(8, 200), image.pixelColor(8, 201));
    }
}

void tst_Startup::timersAtCreation()
{
    WindowSet windows;
    // The event loop does not run in this test, so no timer can have fired and the values are
    // those set at creation.
    QCOMPARE(windows.Form1->Timer1->interval(), 1000);
    QVERIFY(windows.Form1->Timer1->isActive());
    const TForm12 &splash = *windows.Form12;
    // As long as the four steps of 1500 ms together: 4 x 1500 = 6000. Only the first step's timer
    // runs at the beginning.
    QCOMPARE(splash.Timer1->interval(), 6000);
    QVERIFY(splash.Timer1->isActive());
    QVERIFY(splash.Timer2->isActive());
    for (QTimer *t : {splash.Timer2, splash.Timer3, splash.Timer4, splash.Timer5})
        QCOMPARE(t->interval(), 1500);
    QVERIFY(!splash.Timer3->isActive() && !splash.Timer4->isActive() && !splash.Timer5->isActive());
    QCOMPARE(splash.Label1->text(), QStringLiteral("Ждите..."));
    QCOMPARE(splash.bar->progress(), 0);
    // The button works from the start, not only once the gauge is full; splashClickEntersChat()
    // relies on that.
    QVERIFY(splash.start->isEnabled());
    QCOMPARE(splash.size(), QSize(193, 185));
    QVERIFY(splash.windowFlags() & Qt::FramelessWindowHint);
    // Only the main window is on screen at first, and nothing is connected.
    QVERIFY(!windows.Form3->isVisible() && !windows.Form9->isVisible() && !windows.Form12->isVisible()
            && !windows.Form15->isVisible());
    QVERIFY(!windows.Form1->ClientSocket1->isEstablished());
}

void tst_Startup::windowSetInItsOrder()
{
    WindowSet windows;
    QStringList titles;
    for (QWidget *w : windows.inCreationOrder())
        titles.append(w->metaObject()->className());
    // The order does not follow the numbers: TForm5 and TForm16 are made last. className() gives
    // the real class only if it has its own Q_OBJECT; without it the name of a base class would
    // appear here.
    QCOMPARE(titles, (QStringList{"TForm1", "TForm3", "TForm6", "TForm7", "TForm9", "TForm10", "TForm11", "TForm12", "TForm13",
                                  "TForm15", "TForm5", "TForm16"}));
    // Only the main window is shown by the start; the others keep or free
    // their size as made.
    for (QWidget *w : windows.inCreationOrder())
        QVERIFY2(!w->isVisible(), w->metaObject()->className());
    // Equal minimum and maximum sizes are what makes a window's size fixed. Form1 and Form12 are
    // in neither of the two lists.
    for (QWidget *w : std::initializer_list<QWidget *>{windows.Form15.get(), windows.Form7.get(), windows.Form10.get(), windows.Form11.get(),
                                                       windows.Form16.get(), windows.Form5.get(), windows.Form6.get()})
        QVERIFY2(w->minimumSize() == w->maximumSize(), w->metaObject()->className());
    for (QWidget *w : std::initializer_list<QWidget *>{windows.Form3.get(), windows.Form9.get(), windows.Form13.get()})
        QVERIFY2(w->minimumSize() != w->maximumSize(), w->metaObject()->className());
}

void tst_Startup::mainWindowFirstMakesTheRestOnceShown()
{
    // As the program starts: the main window alone, the others once it has
    // painted, in the same order and wired the same way.
    WindowSet windows(WindowSet::Making::MainWindowFirst);
    // Checked before the event loop gets a chance to run, as the remaining windows are made from
    // there.
    QVERIFY(!windows.complete());
    QCOMPARE(windows.inCreationOrder().size(), 1);
    windows.Form1->show();
    QTRY_VERIFY(windows.complete());
    // The default way of making everything at once serves as the model. Sizes are compared first,
    // which keeps the index in the loop below within both lists.
    WindowSet eager;
    QCOMPARE(windows.inCreationOrder().size(), eager.inCreationOrder().size());
    for (qsizetype i = 0; i < eager.inCreationOrder().size(); ++i)
        QCOMPARE(windows.inCreationOrder()[i]->windowTitle(), eager.inCreationOrder()[i]->windowTitle());
    // A link between two windows made at different times, so it shows that the later ones are
    // wired to the main window as well.
    QCOMPARE(windows.Form13->parentWidget(), windows.Form1.get());
    windows.Form1->nickAction->trigger();
    QVERIFY(windows.Form3->isVisible());

    // The start-up tick comes whatever: it makes what is missing first.
    WindowSet unshown(WindowSet::Making::MainWindowFirst);
    // Setting the interval of a running timer restarts it, so the tick comes after 1 ms instead of
    // 1000. This main window is never shown, so its painting cannot be what makes the others.
    unshown.Form1->Timer1->setInterval(1);
    QTRY_VERIFY(unshown.complete());
    QTRY_VERIFY(unshown.Form12->isVisible());
}

void tst_Startup::commandsOpenTheirWindows()
{
    WindowSet windows;
    TForm1 &main = *windows.Form1;
    main.Timer1->stop();
    main.show();
    // Looks at the window right after the command, without waiting, since show() marks a widget
    // visible at once. It does not check that the window was hidden before.
    const auto opens = [](auto trigger, QWidget *window) {
        trigger();
        return window->isVisible();
    };
    QVERIFY(opens([&] { main.autopilotAction->trigger(); }, windows.Form13.get()));
    QVERIFY(opens([&] { main.soundAction->trigger(); }, windows.Form7.get()));
    QVERIFY(opens([&] { main.notebookAction->trigger(); }, windows.Form11.get()));
    QVERIFY(windows.Form11->Timer1->isActive());
    QVERIFY(opens([&] { main.aboutAction->trigger(); }, windows.Form6.get()));
    // Form6 was opened by the command above. Without hiding it, the tray's command would pass even
    // if it did nothing.
    windows.Form6->hide();
    QVERIFY(opens([&] { main.trayAboutAction->trigger(); }, windows.Form6.get()));
    QVERIFY(opens([&] { main.BitBtn2->click(); }, windows.Form16.get()));
    QVERIFY(opens([&] { main.Button1->click(); }, windows.Form5.get()));
    QCOMPARE(windows.Form6->Image1->pixmap().size(), QSize(297, 81));
    // One taskbar entry: every window it opens belongs to the main window,
    // and stays a window of its own.
    for (QWidget *w : std::initializer_list<QWidget *>{windows.Form13.get(), windows.Form7.get(), windows.Form11.get(),
                                                        windows.Form6.get(), windows.Form16.get(), windows.Form5.get()}) {
        // A native window handle exists only once the window has been created on the platform, so
        // it is tested here before the next line uses it.
        QVERIFY2(w->isWindow() && w->windowHandle(), w->metaObject()->className());
        QVERIFY2(w->windowHandle()->transientParent() == main.windowHandle(), w->metaObject()->className());
    }
    // So are the message boxes.
    std::unique_ptr<QMessageBox> box =
        platform::makeMessageBox({platform::BoxKind::Error, QStringLiteral("vortenix"), QStringLiteral("x"), false});
    // show() returns at once, where exec() would hold the test until somebody answered the box. It
    // also creates the handle checked next.
    box->show();
    QVERIFY(box->windowHandle());
    QVERIFY(box->windowHandle()->transientParent() == main.windowHandle());
}

void tst_Startup::enterPressesTheFocusedButton()
{
    WindowSet windows;
    TForm1 &main = *windows.Form1;
    main.Timer1->stop();
    main.show();
    // Keyboard focus is given only within an active window, so the test must not go on before the
    // main window is one.
    QVERIFY(QTest::qWaitForWindowActive(&main));
    main.BitBtn2->setFocus();
    // Qt's push buttons take Space, but Return only as default or auto-default buttons. That Enter
    // presses any focused button is therefore a rule of this program.
    QTest::keyClick(main.BitBtn2, Qt::Key_Return);
    QVERIFY(windows.Form16->isVisible());

    main.autopilotAction->trigger();
    QTRY_COMPARE(QApplication::activeWindow(), windows.Form13.get());
    windows.Form13->BitBtn1->setFocus();
    // The Enter key of the numeric keypad has a key code of its own and needs handling beside
    // Return.
    QTest::keyClick(windows.Form13->BitBtn1, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(!windows.Form13->isVisible());

    // Enter in a text field presses no button: the news window's only
    // button stays unpressed while its memo has the focus.
    windows.Form16->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), windows.Form16.get());
    QSignalSpy refreshed(windows.Form16->BitBtn1, &QPushButton::clicked);
    windows.Form16->Memo1->setFocus();
    QTest::keyClick(windows.Form16->Memo1, Qt::Key_Return);
    QCOMPARE(refreshed.size(), 0);
    windows.Form16->BitBtn1->setFocus();
    QTest::keyClick(windows.Form16->BitBtn1, Qt::Key_Return);
    // The counterpart to the zero above: the same key on the focused button counts, so the zero
    // was not due to a spy or key that does not work.
    QCOMPARE(refreshed.size(), 1);
}

void tst_Startup::autopilotActsOnTheChatWindow()
{
    WindowSet windows;
    TForm1 &main = *windows.Form1;
    main.Timer1->stop();
    main.show();
    windows.Form7->r1->setChecked(true);
    // Hands a protocol line straight to the reader, with no network involved. It puts something
    // into the transcript, so that the line count of 0 below means it was cleared.
    main.ClientSocket1Read("#Mann>;first");
    // Forgets what the first line started, so the check after the clear tick sees only sounds
    // started by that tick.
    m_sandbox->media.started.clear();
    main.hideMainWindow();

    // The clear tick empties the transcript quietly; the window stays hidden.
    windows.Form13->Timer1Timer();
    QCOMPARE(main.Memo1->lineCount(), 0);
    QVERIFY(!main.isShownOnScreen());
    QVERIFY(m_sandbox->media.started.isEmpty());

    // "Do not react": a new line leaves the window hidden.
    windows.Form13->mess2->click();
    main.ClientSocket1Read("#Mann>;quiet");
    QVERIFY(!main.isShownOnScreen());
    windows.Form13->mess1->click();
    // The window is still hidden from before, so the only difference from the quiet line is the
    // option chosen.
    main.ClientSocket1Read("#Mann>;loud");
    QVERIFY(main.isShownOnScreen());
}

void tst_Startup::splashRunsItsTable()
{
    WindowSet windows;
    const TForm12 &splash = *windows.Form12;
    QList<QPair<QString, int>> seen;
    QElapsedTimer clock;
    clock.start();
    // The fourth step is due after 4 x 1500 = 6000 ms, which leaves a second to spare. The loop
    // ends earlier once four states have been seen.
    while (clock.elapsed() < 7000 && seen.size() < 4) {
        QTest::qWait(20);
        const QPair<QString, int> now{splash.Label1->text(), splash.bar->progress()};
        // A gauge of 0 is the waiting state before the first step and is left out; repeated states
        // are dropped. Polling every 20 ms cannot miss a step of 1500 ms, and a text changed apart
        // from its gauge value could show up as an extra pair.
        if (now.second != 0 && (seen.isEmpty() || seen.last() != now))
            seen.append(now);
    }
    const QList<QPair<QString, int>> table = {
        {QStringLiteral("Загрузка настроек сети"), 25},
        {QStringLiteral("Загрузка личных параметров"), 50},
        {QStringLiteral("Загрузка записной книжки"), 75},
        {QStringLiteral("Загрузка бота АНТИ-МАТ v0.1"), 100},
    };
    QCOMPARE(seen, table);
    // Timer1 has its own 6000 ms and may fire slightly after the last step, so this one check
    // waits and the others need not.
    QTRY_VERIFY(!splash.Timer1->isActive());
    for (QTimer *t : {splash.Timer1, splash.Timer2, splash.Timer3, splash.Timer4, splash.Timer5})
        QVERIFY(!t->isActive());
    QVERIFY(splash.start->isEnabled());
}

void tst_Startup::firstTickShowsSplashAndLoadsSettings()
{
    WindowSet windows;
    windows.Form1->show();
    QTRY_VERIFY(windows.Form12->isVisible());
    QVERIFY(!windows.Form1->isVisible());
    QVERIFY(!windows.Form1->isEnabled());
    // The tick stops its own timer; otherwise the splash would come back every second.
    QVERIFY(!windows.Form1->Timer1->isActive());
    QCOMPARE(windows.Form3->Edit1->text(), QStringLiteral("user1"));
    QCOMPARE(windows.Form15->Edit1->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(windows.Form15->Edit2->text(), QStringLiteral("5000"));
    // With the focus on the button, Enter or Space is enough to get into the chat.
    QTRY_COMPARE(QApplication::focusWidget(), windows.Form12->start);
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Startup::splashClickEntersChat_data()
{
    QTest::addColumn<int>("how");
    // The numbers select the branch in splashClickEntersChat(): 0 is the mouse, 1 Return, 2 Space.
    QTest::newRow("click") << 0;
    QTest::newRow("enter") << 1;
    QTest::newRow("space") << 2;
}

void tst_Startup::splashClickEntersChat()
{
    QFETCH(int, how);
    WindowSet windows;
    windows.Form1->show();
    QTRY_VERIFY(windows.Form12->isVisible());
    // Before the gauge is full: in at once, the splash timers run on unseen.
    if (how == 0)
        QTest::mouseClick(windows.Form12->start, Qt::LeftButton);
    else
        QTest::keyClick(windows.Form12->start, how == 1 ? Qt::Key_Return : Qt::Key_Space);
    QVERIFY(windows.Form1->isVisible());
    QVERIFY(windows.Form1->isEnabled());
    QVERIFY(!windows.Form12->isVisible());
    // Which step is running depends on timing: the splash appears after about 1000 ms and the
    // first step ends at 1500, so a slow machine may already be one or two steps further.
    QVERIFY(windows.Form12->Timer3->isActive() || windows.Form12->Timer4->isActive()
            || windows.Form12->Timer2->isActive());
    // Asks the window for its own focus widget, not the application, so it holds even if the
    // window is not the active one.
    QTRY_COMPARE(windows.Form1->focusWidget(), windows.Form1->ListBox1);
}

void tst_Startup::unreadableSettingsReportedOnce_data()
{
    QTest::addColumn<bool>("wholeFolder");
    QTest::addColumn<QString>("report");
    QTest::newRow("missing file") << false << "File not found.";
    QTest::newRow("missing data folder") << true << "Invalid filename.";
}

void tst_Startup::unreadableSettingsReportedOnce()
{
    QFETCH(bool, wholeFolder);
    QFETCH(QString, report);
    if (!wholeFolder)
        QFile::remove(m_sandbox->dir.file(QStringLiteral("data/ip.dat")));
    // The missing file is gone before the windows are made, the missing folder only afterwards:
    // making the windows without their media files throws.
    WindowSet windows;
    // Without the data folder the players could not have opened their files:
    // it goes away while the program runs.
    if (wholeFolder)
        QDir(m_sandbox->dir.file(QStringLiteral("data"))).removeRecursively();
    windows.Form1->show();
    QTRY_COMPARE(m_sandbox->boxes.shown.size(), 1);
    // Compares kind, title and text together. With the whole folder gone all three settings are
    // unreadable, and still only one box is shown.
    QCOMPARE(m_sandbox->boxes.shown.first(), (platform::Box{BoxKind::Error, platform::applicationName(), report}));
    // More than two periods of the 1000 ms timer, so a second tick would have had time to add
    // another box.
    QTest::qWait(2200); // the start-up timer does not come round again
    QCOMPARE(m_sandbox->boxes.shown.size(), 1);
    // What could be read is there; the splash still leads into the chat.
    QCOMPARE(windows.Form3->Edit1->text(), wholeFolder ? QString() : QStringLiteral("user1"));
    // One unreadable file does not stop the others: with only ip.dat missing, the port is still
    // loaded.
    QCOMPARE(windows.Form15->Edit2->text(), wholeFolder ? QString() : QStringLiteral("5000"));
    QVERIFY(windows.Form12->isVisible());
    QTest::mouseClick(windows.Form12->start, Qt::LeftButton);
    QVERIFY(windows.Form1->isVisible() && windows.Form1->isEnabled());
}

void tst_Startup::trayMenuOpensOnRightButtonOnly()
{
    WindowSet windows;
    TForm1 &main = *windows.Form1;
    QCOMPARE(main.trayIcon->tip(), QStringLiteral("Чат сети Vortenix v1.8"));
    QVERIFY(main.trayIcon->isAdded());
    QStringList entries;
    for (QAction *a : main.PopupMenu1->actions())
        entries.append(a->text());
    QCOMPARE(entries, (QStringList{"Выход", "О программе", "Развернуть"}));

    for (auto event : {platform::TrayLeftButtonDown, platform::TrayLeftButtonDoubleClick,
                       platform::TrayMiddleButtonDown}) {
        // Feeds the event in directly, so the test needs no real tray on the desktop.
        main.trayIcon->deliver(event);
        QVERIFY(!main.PopupMenu1->isVisible());
    }
    // The main window was never shown in this test, so this proves that neither a left click nor a
    // double click restores it.
    QVERIFY(!main.isVisible());
    main.trayIcon->deliver(platform::TrayRightButtonDown);
    QTRY_VERIFY(main.PopupMenu1->isVisible());

    // Entries are chosen with the left button only: a right click on
    // "Выход" must not end the program.
    QSignalSpy ending(&main, &TForm1::programEnding);
    const QPoint exitPoint = main.PopupMenu1->actionGeometry(main.trayExitAction).center();
    // A menu acts on its current entry, so the pointer is moved there first. Without that, the
    // right click could be ignored merely for lack of an entry.
    QTest::mouseMove(main.PopupMenu1, exitPoint);
    QTest::mousePress(main.PopupMenu1, Qt::RightButton, {}, exitPoint);
    QTest::mouseRelease(main.PopupMenu1, Qt::RightButton, {}, exitPoint);
    QCOMPARE(ending.size(), 0);
    QVERIFY(main.PopupMenu1->isVisible());
    QTest::mouseClick(main.PopupMenu1, Qt::LeftButton, {}, exitPoint);
    QCOMPARE(ending.size(), 1);
    main.PopupMenu1->hide();
    // Events of a real icon arrive as Qt's activation reasons, which deliver() above bypasses;
    // their translation is checked separately.
    QCOMPARE(platform::trayMouseEvent(QSystemTrayIcon::Context), platform::TrayRightButtonDown);
    QCOMPARE(platform::trayMouseEvent(QSystemTrayIcon::Trigger), platform::TrayLeftButtonDown);
}

void tst_Startup::hideAndShowKeepTheChat_data()
{
    QTest::addColumn<bool>("tray");
    QTest::newRow("desktop with a tray") << true;
    QTest::newRow("no tray: minimised instead") << false;
}

void tst_Startup::hideAndShowKeepTheChat()
{
    QFETCH(bool, tray);
    // Set before the WindowSet exists, so the tray icon already finds the chosen answer when it is
    // made.
    platform::TrayIcon::overrideAvailability(tray);
    ScriptedPeer peer;
    WindowSet windows;
    TForm1 &main = *windows.Form1;
    QVERIFY(connectMainWindow(windows, peer));
    peer.send("#Uann;bob;");
    // The semicolon after the last name ends it and does not add an empty third user.
    QTRY_COMPARE(main.ListBox1->users()->names().size(), 2);
    const qsizetype lines = main.Memo1->lineCount();

    // In a scrolling view the mouse events go to the viewport, not to the outer widget.
    QTest::mouseDClick(main.Memo1->viewport(), Qt::LeftButton);
    QVERIFY(!main.isShownOnScreen());
    // Without a tray the window is only minimised, and Qt still counts that as visible.
    // isShownOnScreen() is the check that covers both cases.
    QCOMPARE(main.isVisible(), !tray);
    main.trayRestoreAction->trigger();
    QVERIFY(main.isShownOnScreen());
    main.trayRestoreAction->trigger(); // already shown: nothing happens
    QVERIFY(main.isShownOnScreen());

    // Double-clicks on the controls inside the strip stay theirs.
    const std::pair<const char *, QWidget *> controls[] = {{"mp", main.mpDisplay}, {"lan1", main.lan1}, {"lan2", main.lan2}};
    for (const auto &[name, control] : controls) {
        // The two indicators are never shown together, and each must be visible while it is being
        // clicked. The control under test decides which one that is.
        main.lan2->setVisible(control == main.lan2);
        main.lan1->setVisible(control != main.lan2);
        QTest::mouseDClick(control, Qt::LeftButton);
        QVERIFY2(main.isShownOnScreen(), name);
    }
    // The three double-clicks together leave exactly this one box. The list is emptied next, so
    // the check at the end covers only what follows.
    QCOMPARE(m_sandbox->boxes.texts(BoxKind::Confirm),
             QStringList{QStringLiteral("Соединение с локальной сетью установленно!")});
    m_sandbox->boxes.shown.clear();

    // A point near the corner, on the panel itself and clear of the controls inside it.
    QTest::mouseDClick(main.Panel3, Qt::LeftButton, {}, QPoint(3, 3));
    QVERIFY(!main.isShownOnScreen());
    // A new line brings the window back, without enabling a disabled one.
    main.setEnabled(false);
    peer.send("#Mann>;back?");
    QTRY_VERIFY(main.isShownOnScreen());
    // Coming back must not enable the window as a side effect: while the splash is up the main
    // window is hidden and disabled, and a new line may arrive then.
    QVERIFY(!main.isEnabled());
    main.setEnabled(true);

    // Exactly one line more than before the first hiding: the line from the peer. Hiding,
    // restoring and clicking have added none.
    QCOMPARE(main.Memo1->lineCount(), lines + 1);
    QCOMPARE(main.ListBox1->users()->names(), (QStringList{"ann", "bob"}));
    QVERIFY(main.ClientSocket1->isEstablished());
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Startup::exitClosesConnectionFirst_data()
{
    QTest::addColumn<int>("how");
    // The numbers select the way out in exitClosesConnectionFirst(): 0 is the menu action, 1 the
    // tray's, and any other the window's own close().
    QTest::newRow("file menu") << 0;
    QTest::newRow("tray menu") << 1;
    QTest::newRow("close request") << 2;
}

void tst_Startup::exitClosesConnectionFirst()
{
    QFETCH(int, how);
    ScriptedPeer peer;
    WindowSet windows;
    TForm1 &main = *windows.Form1;
    QVERIFY(connectMainWindow(windows, peer));

    // Filled in from within the signal, since the order can only be judged at that moment. Once
    // the action has returned, everything is closed and the order no longer shows.
    bool connectionClosedFirst = false;
    QObject::connect(&main, &TForm1::programEnding, [&] {
        connectionClosedFirst = !main.ClientSocket1->isEstablished()
                                && main.Memo1->line(0) == QStringLiteral("<<<Соединение разорвано>>>")
                                && !main.trayIcon->isAdded();
    });
    // The exit may pass through several handlers, for instance when an action closes the window;
    // the program must still announce its end only once.
    QSignalSpy ending(&main, &TForm1::programEnding);
    if (how == 0)
        main.exitAction->trigger();
    else if (how == 1)
        main.trayExitAction->trigger();
    else
        main.close();
    QCOMPARE(ending.size(), 1);
    QVERIFY(connectionClosedFirst);
    // The other side has to see the connection go too, not just the local socket report it closed.
    QVERIFY(peer.waitForClientGone());
}

void tst_Startup::helpAndVersionNeedNoDisplay_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("printed");
    // The two literals are joined by the compiler, so VORTENIX_VERSION has to be defined as a
    // quoted string.
    QTest::newRow("--version") << "--version" << "vortenix " VORTENIX_VERSION;
    QTest::newRow("--help") << "--help" << "Usage: vortenix [--help] [--version]";
}

void tst_Startup::helpAndVersionNeedNoDisplay()
{
    QFETCH(QString, argument);
    QFETCH(QString, printed);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With these variables gone a window could not be opened, so the options must be answered
    // before the program needs a display. QT_QPA_PLATFORM goes as well, as a test run may set it
    // to a platform that needs none.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VORTENIX_CLIENT), {argument});
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 0);
    // Only the beginning is compared, so more text may follow the version or the usage line.
    QVERIFY2(QString::fromUtf8(program.readAllStandardOutput()).startsWith(printed), qPrintable(printed));
    QCOMPARE(program.readAllStandardError(), QByteArray());
}

void tst_Startup::noDisplayIsSaidInOneLine()
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Names the platform outright, so Qt cannot fall back on another one and really meets the
    // missing display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VORTENIX_CLIENT), QStringList{});
    QVERIFY(program.waitForFinished(10000));
    // A failure of its own, not Qt's abort.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    // The exit code means something only after a normal exit, which is why the status is compared
    // first.
    QCOMPARE(program.exitCode(), 1);
    const QByteArray said = program.readAllStandardError();
    // Exactly one line end: a second message, from the program or from Qt, would raise the count.
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.startsWith("vortenix: no display to show the window on"), said.constData());
}

void tst_Startup::mediaDecidesWhetherProgramStarts_data()
{
    QTest::addColumn<QString>("missing"); // a file taken out of the data folder
    // An empty name means that nothing is removed; mediaDecidesWhetherProgramStarts() then expects
    // a running program instead of a failed start.
    QTest::newRow("all media there, no sound device needed") << "";
    QTest::newRow("a sound missing") << "4.wav";
    QTest::newRow("the animation missing") << "ICQworking.avi";
    // A sound of a window the program makes after the main window shows.
    QTest::newRow("a reminder sound missing") << "intro1.wav";
}

void tst_Startup::mediaDecidesWhetherProgramStarts()
{
    QFETCH(QString, missing);
    if (!missing.isEmpty()) {
        QFile::remove(m_sandbox->dir.file(QStringLiteral("data/") + missing));
        // In the program's own process: no window is made visible.
        QVERIFY_THROWS_EXCEPTION(platform::Failure, WindowSet());
        // The constructor must throw in this mode too, although most windows are not made yet. For
        // intro1.wav this means that the media of the later windows are checked before the main
        // window can be shown.
        QVERIFY_THROWS_EXCEPTION(platform::Failure, WindowSet(WindowSet::Making::MainWindowFirst));
        for (QWidget *w : QApplication::topLevelWidgets())
            QVERIFY(!w->isVisible());
    }

    // The real program on a machine without a display or sound device.
    QProcess program;
    // The client finds its data folder from here, so it meets the sandbox's files, including the
    // one taken away.
    program.setWorkingDirectory(m_sandbox->dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The media libraries keep state to the end of the process.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    // No sound server, whatever runs on this machine.
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + m_sandbox->dir.file(QStringLiteral("no-such-socket")));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VORTENIX_CLIENT));
    QVERIFY(program.waitForStarted());
    if (missing.isEmpty()) {
        // Past the moment the players are prepared, still running, and
        // the silence said once in a line of its own, nothing from below.
        QByteArray said;
        // Each read empties the channel, so the pieces are collected until the notice is complete.
        // The wait also ends when the program dies, which saves the full minute; the state
        // compared next tells the two endings apart.
        QVERIFY(QTest::qWaitFor([&] {
            said += program.readAllStandardError();
            return said.contains("vortenix: no sound server") || program.state() == QProcess::NotRunning;
        }, 60000));
        QCOMPARE(program.state(), QProcess::Running);
        // The program would run on without end. Waiting after the kill collects the process and
        // lets the last of its output be read.
        program.kill();
        program.waitForFinished();
        // Adds what came after the notice, so a second notice or late library noise is counted
        // too.
        const QString errors = QString::fromUtf8(said + program.readAllStandardError());
        QVERIFY2(errors.count(QStringLiteral("vortenix: no sound server")) == 1, qPrintable(errors));
        for (const char *noise : {"PulseAudio", "pa_context", "qt.multimedia", "Failed to connect"})
            QVERIFY2(!errors.contains(QLatin1String(noise)), qPrintable(errors));
        return;
    }
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    // The description is the system's, in the program's language.
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    // For 4.wav this gives "Cannot open media file Data\4.wav: ". What follows the colon is the
    // system's wording and is not compared.
    const QString expected = QStringLiteral("vortenix: Cannot open media file Data\\%1: ").arg(missing);
    QVERIFY2(errors.contains(expected), qPrintable(errors));
}

// The generated main() builds the QApplication before any test runs, so initTestCase() can pass
// the live qApp to prepareApplication().
QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
