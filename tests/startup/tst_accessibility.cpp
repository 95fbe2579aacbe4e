// What assistive technology reads: asked the way a screen reader's bridge
// asks, through QAccessible, never through the widgets' own API.

#include "startup/windowset.h"

#include "shell/gauge.h"
#include "tools/autopilot.h"
#include "tools/infowindows.h"
#include "tools/notebook.h"
#include "shell/transcriptview.h"
#include "shell/userlist.h"

#include "platform/accessibility.h"
#include "platform/messageboxes.h"

#include "chatwindow.h"
#include "sandbox.h"
#include "scriptedpeer.h"

#include "wire/codec.h"

#include <QAccessible>
#include <QMenuBar>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QTest>

using shell::TranscriptView;
using shell::UserListBox;

namespace {

// One accessibility event as it looked when it was raised. The values are copied out because the
// event object handed to the recorder need not outlive the call.
struct Event
{
    QAccessible::Event type;
    // Kept only to be compared by address in eventsOf(). The object may be gone by the time the
    // list is read, so do not dereference it.
    QObject *object;
    int position = -1; // where text went in or out, or the caret
    // The inserted or removed text, or the name of a notification that was shown. It stays empty
    // for other events, and announced() relies on that to tell notifications from ordinary widgets
    // being shown.
    QString text;
};

// Shared by the recorder and the helpers below. recordEvent() is a free function with no state of
// its own, so it collects here, and init() empties the list so that one test's events do not count
// in the next.
QList<Event> g_events;

// Called for the accessibility events raised while it is installed. It appends one entry per event
// in order of arrival, which lets the tests compare both counts and sequence.
void recordEvent(QAccessibleEvent *event)
{
    // Position -1 and empty text are the defaults, so a kind with no branch below, such as
    // ValueChanged, is still recorded with its type and object.
    Event recorded{event->type(), event->object(), -1, {}};
    // The type decides which subclass the event really is, so each static_cast is valid only
    // inside the branch that has checked the type.
    if (event->type() == QAccessible::TextInserted) {
        const auto *inserted = static_cast<QAccessibleTextInsertEvent *>(event);
        recorded.position = inserted->changePosition();
        recorded.text = inserted->textInserted();
    } else if (event->type() == QAccessible::TextRemoved) {
        const auto *removed = static_cast<QAccessibleTextRemoveEvent *>(event);
        recorded.position = removed->changePosition();
        recorded.text = removed->textRemoved();
    } else if (event->type() == QAccessible::TextCaretMoved) {
        recorded.position = static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition();
    } else if (event->type() == QAccessible::ObjectShow) {
        // What a notification says is asked of it when it shows.
        if (QAccessibleInterface *iface = event->accessibleInterface(); iface && iface->role() == QAccessible::Notification)
            recorded.text = iface->text(QAccessible::Name);
    }
    g_events.append(recorded);
}

// Filters the log by sender and kind and keeps the order. Other widgets raise events of the same
// kind, so a count means something only for one object.
QList<Event> eventsOf(QObject *object, QAccessible::Event type)
{
    QList<Event> found;
    for (const Event &event : std::as_const(g_events))
        if (event.object == object && event.type == type)
            found.append(event);
    return found;
}

// What the window told the screen reader as notifications, in order.
QStringList announced()
{
    QStringList told;
    for (const Event &event : std::as_const(g_events))
        if (event.type == QAccessible::ObjectShow && !event.text.isEmpty())
            told.append(event.text);
    return told;
}

// Gives null both when the widget has no interface and when its interface offers no text, so
// callers check the result before using it. The interface belongs to Qt's cache and must not be
// deleted.
QAccessibleTextInterface *textOf(QWidget *widget)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->textInterface() : nullptr;
}

// A view wide enough that no line wraps, with lines inserted oldest first.
struct Transcript
{
    explicit Transcript(const QStringList &oldestFirst)
    {
        // Wrapping would split one inserted line into several visual ones, and the line boundaries
        // and click positions checked below would then depend on the font.
        view.resize(600, 200);
        view.show();
        for (const QString &line : oldestFirst)
            view.insertLine(line);
    }
    TranscriptView view;
};

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() and cleanup() around
// each one and around each data row. A slot ending in _data fills the table for the slot of the
// same name and is not run as a test itself.
class tst_Accessibility : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void transcriptReadsNewestFirst_data();
    void transcriptReadsNewestFirst();
    void transcriptTextFollowsNewLines();
    void transcriptSelectionAndCaret();
    void transcriptAnnouncesChanges();
    void arrivalsAreToldWhereverTheFocusIs();
    void notesAnswerEveryRange_data();
    void notesAnswerEveryRange();
    void notesTakeEditsWithinTheText();
    void autopilotFieldsAreNamed();
    void userListEntries();
    void userListChoosesLikeAClick();
    void gaugeReadsAsProgressBar();
    void mainWindowControlsAreNamed_data();
    void mainWindowControlsAreNamed();
    void everyWindowSaysWhatItIs();
    void altReachesTheMenus();
    void messageBoxIsAnAlert();

private:
    // Optional so that each test and each data row can have a fresh sandbox: init() builds it and
    // cleanup() destroys it, rather than one living as long as the test object.
    std::optional<Sandbox> m_sandbox;
};

void tst_Accessibility::init()
{
    // The sandbox comes first and the recorder last, so events raised while the sandbox is being
    // set up do not reach the log.
    m_sandbox.emplace();
    g_events.clear();
    platform::installAccessibilityRecorder(recordEvent);
}

void tst_Accessibility::cleanup()
{
    // The recorder goes before the sandbox does, so nothing raised during the teardown is
    // recorded.
    platform::installAccessibilityRecorder(nullptr);
    m_sandbox.reset();
}

// Each row asks for the piece of text around one offset. Offsets count UTF-16 units, ranges are
// half open, and -1 for both start and end means there is no such piece.
void tst_Accessibility::transcriptReadsNewestFirst_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("boundary");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    // The text is "Петя 12:01> ну\nМаша 12:00> привет всем": 15 + 23 units.
    QTest::newRow("newest line with its break") << 3 << int(QAccessible::LineBoundary)
                                                << QStringLiteral("Петя 12:01> ну\n") << 0 << 15;
    // Offset 14 is the break itself: the newest line takes 0 to 13, the break is 14, and the older
    // line starts at 15.
    QTest::newRow("a break belongs to its line") << 14 << int(QAccessible::LineBoundary)
                                                 << QStringLiteral("Петя 12:01> ну\n") << 0 << 15;
    QTest::newRow("oldest line") << 15 << int(QAccessible::LineBoundary)
                                 << QStringLiteral("Маша 12:00> привет всем") << 15 << 38;
    QTest::newRow("end of text is in the oldest line") << 38 << int(QAccessible::LineBoundary)
                                                       << QStringLiteral("Маша 12:00> привет всем") << 15 << 38;
    QTest::newRow("-1 means the end") << -1 << int(QAccessible::LineBoundary)
                                      << QStringLiteral("Маша 12:00> привет всем") << 15 << 38;
    // In the older line the name is 15 to 18, a space 19, the time with its bracket 20 to 25 and a
    // space 26, so the word around 29 runs from 27 up to 33.
    QTest::newRow("word") << 29 << int(QAccessible::WordBoundary) << QStringLiteral("привет") << 27 << 33;
    QTest::newRow("word at its start") << 15 << int(QAccessible::WordBoundary) << QStringLiteral("Маша") << 15 << 19;
    // Offset 38 is one past the last unit, yet a word is still found there: the one that ends at
    // it.
    QTest::newRow("last word at the end") << 38 << int(QAccessible::WordBoundary) << QStringLiteral("всем") << 34 << 38;
    QTest::newRow("character") << 1 << int(QAccessible::CharBoundary) << QStringLiteral("е") << 1 << 2;
    // The end offset lies in a line and touches a word, but no character sits at it. This is where
    // character and line boundaries part ways; 39 is outside the text for lines as well.
    QTest::newRow("no character past the end") << 38 << int(QAccessible::CharBoundary) << QString() << -1 << -1;
    QTest::newRow("past the end") << 39 << int(QAccessible::LineBoundary) << QString() << -1 << -1;
    QTest::newRow("whole text") << 20 << int(QAccessible::NoBoundary)
                                << QStringLiteral("Петя 12:01> ну\nМаша 12:00> привет всем") << 0 << 38;
}

void tst_Accessibility::transcriptReadsNewestFirst()
{
    QFETCH(int, offset);
    QFETCH(int, boundary);
    QFETCH(QString, expected);
    QFETCH(int, start);
    QFETCH(int, end);

    // Inserted oldest first, so the later message ends up on top and the text begins with it.
    Transcript transcript({QStringLiteral("Маша 12:00> привет всем"), QStringLiteral("Петя 12:01> ну")});
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&transcript.view);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QVERIFY(iface->state().readOnly);
    QVERIFY(iface->state().multiLine);
    QAccessibleTextInterface *text = iface->textInterface();
    QVERIFY(text);
    // 14 units for the newest line, 1 for the break and 23 for the oldest line. No break follows
    // the last line.
    QCOMPARE(text->characterCount(), 38);

    // Started at 0, not -1, so the rows that expect -1 pass only if the call really writes it.
    int from = 0;
    int to = 0;
    QCOMPARE(text->textAtOffset(offset, QAccessible::TextBoundaryType(boundary), &from, &to), expected);
    QCOMPARE(from, start);
    QCOMPARE(to, end);
}

void tst_Accessibility::transcriptTextFollowsNewLines()
{
    // Lines of every length, empty ones and a flood line among them, some
    // arriving after the text was first read.
    QStringList oldestFirst;
    // The fixed seed gives the same line lengths on every run, so a failure can be repeated.
    QRandomGenerator random(7);
    // Every tenth line is empty and the others have 0 to 39 letters. Each line repeats one letter,
    // which changes from line to line, so a mix-up of neighbours shows in the comparison.
    for (int i = 0; i < 60; ++i)
        oldestFirst.append(QString(i % 10 == 0 ? 0 : int(random.bounded(40)), QChar(u'а' + i % 32)));
    // Index 30 would have been one of the empty lines; it becomes the very long one and arrives in
    // the second batch, after the first read.
    oldestFirst[30] = QString(20000, QLatin1Char('x'));

    Transcript transcript(oldestFirst.mid(0, 20));
    QAccessibleTextInterface *text = textOf(&transcript.view);
    QVERIFY(text);
    // Joining in the wrong order is fine here, since only the length is compared: the 20 lines
    // plus 19 breaks come to the same sum either way.
    QCOMPARE(text->characterCount(), int(QStringList(oldestFirst.mid(0, 20)).join(QLatin1Char('\n')).size()));
    // The text interface was fetched and read before these 40 lines go in. The checks that follow
    // use the same pointer, so a length or line offset remembered from the first read would show
    // up as a mismatch.
    for (const QString &line : oldestFirst.mid(20))
        transcript.view.insertLine(line);

    QStringList newestFirst(oldestFirst.rbegin(), oldestFirst.rend());
    const QString whole = newestFirst.join(QLatin1Char('\n'));
    QCOMPARE(text->characterCount(), int(whole.size()));
    QCOMPARE(text->text(0, text->characterCount()), whole);
    // The second argument is an end offset, not a length: 5 to 120 is 115 units. An end of -1, as
    // in the next check, means the end of the text.
    QCOMPARE(text->text(5, 120), whole.mid(5, 115));
    QCOMPARE(text->text(3, -1), whole.mid(3));

    // Line by line from the top, the way a reader steps through it.
    int offset = 0;
    // Each step starts where the last one ended, so the lines must cover the text with no gap or
    // overlap. An empty line in the middle is just its break and moves the offset by 1.
    for (qsizetype i = 0; i < newestFirst.size(); ++i) {
        int start = -1;
        int end = -1;
        const QString expected = newestFirst[i] + (i + 1 < newestFirst.size() ? QStringLiteral("\n") : QString());
        QCOMPARE(text->textAtOffset(offset, QAccessible::LineBoundary, &start, &end), expected);
        // The last step is the empty line inserted first. It starts at the very end of the text,
        // so it must answer with start and end both equal to the text's size, not with -1.
        QCOMPARE(start, offset);
        offset = end;
    }
    QCOMPARE(offset, int(whole.size()));
    int start = -1;
    int end = -1;
    QCOMPARE(text->textAfterOffset(0, QAccessible::LineBoundary, &start, &end), newestFirst[1] + QStringLiteral("\n"));
    // The oldest line is empty, so the unit before the end is the break that precedes it.
    QCOMPARE(text->textBeforeOffset(-1, QAccessible::CharBoundary, &start, &end), whole.right(1));

    // The same interface must also survive clearing, and then start again from offset 0 with no
    // break left over from the old text.
    transcript.view.clear();
    QCOMPARE(text->characterCount(), 0);
    transcript.view.insertLine(QStringLiteral("снова"));
    QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("снова"));
}

void tst_Accessibility::transcriptSelectionAndCaret()
{
    // The text becomes the 6 letters of the second line, a break at 6, and the first line from 7
    // to 20.
    Transcript transcript({QStringLiteral("первая строка"), QStringLiteral("вторая")});
    QAccessibleTextInterface *text = textOf(&transcript.view);
    QVERIFY(text);
    // A new line leaves the caret right after it, with nothing selected.
    QCOMPARE(text->selectionCount(), 0);
    // The caret stands at 6, after the last letter of the new line and before its break.
    QCOMPARE(text->cursorPosition(), 6);

    // A selection made through the bus is the view's own: copy takes it.
    text->setSelection(0, 3, 13);
    QCOMPARE(transcript.view.selectedText(), QStringLiteral("рая\nпервая"));
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(QPair(start, end), QPair(3, 13));
    QCOMPARE(text->cursorPosition(), 13);
    text->removeSelection(0);
    QCOMPARE(text->selectionCount(), 0);
    QVERIFY(transcript.view.selectedText().isEmpty());

    // And one the user makes is what the bus reads.
    transcript.view.selectAll();
    text->selection(0, &start, &end);
    QCOMPARE(QPair(start, end), QPair(0, text->characterCount()));

    // The caret goes where the user clicked.
    const QRect fifth = text->characterRect(4);
    QVERIFY(!fifth.isEmpty());
    QCOMPARE(text->offsetAtPoint(fifth.center()), 4);
    // The click lands one pixel inside the left edge of the character, so the caret goes in front
    // of it, to 4. A click at the centre could round to 5.
    QTest::mouseClick(transcript.view.viewport(), Qt::LeftButton, {},
                      transcript.view.viewport()->mapFromGlobal(fifth.topLeft()) + QPoint(1, fifth.height() / 2));
    QCOMPARE(text->selectionCount(), 0);
    QCOMPARE(text->cursorPosition(), 4);
    text->setCursorPosition(9);
    QCOMPARE(text->cursorPosition(), 9);

    // Even a caret the reader has just put at 9 is moved by an arrival: the new top line has 6
    // letters, so it lands at 6.
    transcript.view.insertLine(QStringLiteral("третья"));
    QCOMPARE(text->cursorPosition(), 6);
}

void tst_Accessibility::transcriptAnnouncesChanges()
{
    // Starts empty, so the first insertion has no older text to be separated from and carries no
    // break. The second brings its own break, because text already stands below it.
    Transcript transcript({});
    transcript.view.insertLine(QStringLiteral("первая"));
    transcript.view.insertLine(QStringLiteral("вторая"));
    const QList<Event> inserted = eventsOf(&transcript.view, QAccessible::TextInserted);
    QCOMPARE(inserted.size(), 2);
    QCOMPARE(inserted[0].position, 0);
    QCOMPARE(inserted[0].text, QStringLiteral("первая"));
    // Each new line goes in at the top, ahead of the older ones.
    QCOMPARE(inserted[1].position, 0);
    QCOMPARE(inserted[1].text, QStringLiteral("вторая\n"));

    QTest::mouseClick(transcript.view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    // Exactly one in the whole log: the two insertions raised no caret event, although a new line
    // does move the caret.
    QCOMPARE(eventsOf(&transcript.view, QAccessible::TextCaretMoved).size(), 1);

    transcript.view.clear();
    const QList<Event> removed = eventsOf(&transcript.view, QAccessible::TextRemoved);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed[0].position, 0);
    // The removal is reported as one event with the whole text, newest line first, and not line by
    // line.
    QCOMPARE(removed[0].text, QStringLiteral("вторая\nпервая"));
    // Clearing an empty transcript removes nothing.
    transcript.view.clear();
    QCOMPARE(eventsOf(&transcript.view, QAccessible::TextRemoved).size(), 1);
}

// Runs a real connection to a scripted server and checks what is announced while the focus is in
// the input field, then in the transcript.
void tst_Accessibility::arrivalsAreToldWhereverTheFocusIs()
{
    ScriptedPeer peer;
    ChatWindow chat(QStringLiteral("Боб"));
    chat.window.show();
    chat.connectTo(peer.port());
    QVERIFY(peer.waitForClient());
    // Sends one message and waits until the number of announcements grows, then compares the
    // newest. The count is taken before sending, so an older announcement with the same text
    // cannot satisfy it.
    const auto tell = [&](const QString &message, const QString &heard) {
        const qsizetype before = announced().size();
        peer.send(wire::toWindows1251(message));
        return QTest::qWaitFor([&] { return announced().size() > before; }) && announced().last() == heard;
    };
    // The first list of names is told as a count. A later list is told as the difference from the
    // one before, with arrivals and departures in a single notification, as the fourth call
    // checks.
    QVERIFY(tell(QStringLiteral("#UАлиса;Боб;"), QStringLiteral("Сейчас в чате: 2")));
    chat.window.Edit1->setFocus();
    QVERIFY(tell(QStringLiteral("#MАлиса 12:05>;привет"), QStringLiteral("Алиса: привет")));
    chat.window.Memo1->setFocus();
    QVERIFY(tell(QStringLiteral("#PБоб;Алиса 12:06>;тайна"), QStringLiteral("Алиса лично вам: тайна")));
    QVERIFY(tell(QStringLiteral("#UБоб;Вера;"), QStringLiteral("Вход в чат: Вера. Выход из чата: Алиса")));
    // The user's own line coming back is not read out again: what is told
    // next is the line after it.
    peer.send(wire::toWindows1251(QStringLiteral("#MБоб 12:07>;моё")));
    // Waiting for the line to appear proves that it was received and handled, so its silence is
    // not just a message still on its way.
    QVERIFY(chat.waitForLine(QStringLiteral("Боб 12:07>: моё")));
    QVERIFY(tell(QStringLiteral("#MВера 12:08>;после"), QStringLiteral("Вера: после")));

    // Each told as a notification the reader can ask for its text.
    const auto notifications = std::count_if(g_events.cbegin(), g_events.cend(), [](const Event &e) {
        return e.type == QAccessible::ObjectShow && !e.text.isEmpty();
    });
    // One for each of the five calls to tell(). An announcement of the user's own line would make
    // six.
    QCOMPARE(notifications, 5);
}

// The rows mix ranges inside the text with ones outside it. An out-of-range end is cut to the
// text, a negative start counts as 0, and an inverted range is empty. The "text" rows give -1 for
// start and stop because that call reports neither.
void tst_Accessibility::notesAnswerEveryRange_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("end"); // text(): the end; the others: the boundary
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("stop");

    // "hello world\nsecond line": 23 characters.
    const int line = int(QAccessible::LineBoundary);
    const int word = int(QAccessible::WordBoundary);
    QTest::newRow("a range past the end") << "text" << 0 << 200 << "hello world\nsecond line" << -1 << -1;
    QTest::newRow("to the end, by convention") << "text" << 6 << -1 << "world\nsecond line" << -1 << -1;
    QTest::newRow("a start before the text") << "text" << -5 << 3 << "hel" << -1 << -1;
    QTest::newRow("an empty range") << "text" << 8 << 3 << "" << -1 << -1;
    QTest::newRow("the first line, with its break") << "at" << 0 << line << "hello world\n" << 0 << 12;
    QTest::newRow("the end is in the last line") << "at" << -1 << line << "second line" << 12 << 23;
    QTest::newRow("a line past the end") << "at" << 200 << line << "" << -1 << -1;
    QTest::newRow("a word") << "at" << 3 << word << "hello" << 0 << 5;
    // The text ends at 23 inside the last word, 19 to 22. What comes before that is the single
    // space at 18, since a run between words counts as a piece of its own.
    QTest::newRow("the word before the end") << "before" << -1 << word << " " << 18 << 19;
    QTest::newRow("the line after the first") << "after" << 0 << line << "second line" << 12 << 23;
    QTest::newRow("nothing after the last line") << "after" << 15 << line << "" << -1 << -1;
}

void tst_Accessibility::notesAnswerEveryRange()
{
    QFETCH(QString, call);
    QFETCH(int, offset);
    QFETCH(int, end);
    QFETCH(QString, expected);
    QFETCH(int, start);
    QFETCH(int, stop);

    // Qt complains with this wording when a text cursor is given a position outside its document.
    // The warning alone must fail the test, even where the returned text is right.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("out of range")));
    TForm11 notebook;
    notebook.Memo1->setPlainText(QStringLiteral("hello world\nsecond line"));
    notebook.resize(400, 300);
    notebook.show();
    QAccessibleTextInterface *text = textOf(notebook.Memo1);
    QVERIFY(text);
    QCOMPARE(text->characterCount(), 23);
    // Left at -1 so that the "text" rows, which never pass these to a call, still meet the
    // comparison at the end.
    int from = -1;
    int to = -1;
    const auto boundary = QAccessible::TextBoundaryType(end);
    if (call == u"text")
        QCOMPARE(text->text(offset, end), expected);
    else if (call == u"at")
        QCOMPARE(text->textAtOffset(offset, boundary, &from, &to), expected);
    else if (call == u"before")
        QCOMPARE(text->textBeforeOffset(offset, boundary, &from, &to), expected);
    else
        QCOMPARE(text->textAfterOffset(offset, boundary, &from, &to), expected);
    QCOMPARE(from, start);
    QCOMPARE(to, stop);
}

void tst_Accessibility::notesTakeEditsWithinTheText()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("out of range")));
    TForm11 notebook;
    notebook.Memo1->setPlainText(QStringLiteral("abc"));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(notebook.Memo1);
    QAccessibleEditableTextInterface *editable = iface->editableTextInterface();
    QVERIFY(editable);
    QVERIFY(iface->state().editable);
    // Traced from "abc": position 200 is cut to 3 and gives "abc!"; the range -3 to 1 becomes 0 to
    // 1 and gives "Abc!"; 2 to 200 becomes 2 to 4 and leaves "Ab".
    editable->insertText(200, QStringLiteral("!"));
    editable->replaceText(-3, 1, QStringLiteral("A"));
    editable->deleteText(2, 200);
    QCOMPARE(notebook.Memo1->toPlainText(), QStringLiteral("Ab"));
    iface->textInterface()->setSelection(0, 1, 200);
    int from = -1;
    int to = -1;
    iface->textInterface()->selection(0, &from, &to);
    // The text is now 2 characters long, so the asked end of 200 is cut to 2.
    QCOMPARE(std::pair(from, to), std::pair(1, 2));

    // A field the user may not change takes no change from the reader.
    TForm16 news;
    QAccessibleInterface *newsText = QAccessible::queryAccessibleInterface(news.Memo1);
    QVERIFY(newsText->state().readOnly);
    QVERIFY(!newsText->state().editable);
    // A read-only field must not even offer the editing interface, so a caller has to check it for
    // null.
    QVERIFY(!newsText->editableTextInterface());
}

void tst_Accessibility::autopilotFieldsAreNamed()
{
    TForm13 pilot;
    const std::pair<QWidget *, QString> fields[] = {
        {pilot.clearNote, QStringLiteral("Автоматическая отчистка экрана")},
        {pilot.reminderNote, QStringLiteral("Напоминалка событий")},
        {pilot.messageNote, QStringLiteral("Показ свёрнутого клиента при сообщении")},
        {pilot.Edit2, QStringLiteral("Событие")},
    };
    // The name is what a reader speaks on entering a field, so each field needs one that tells it
    // from the others.
    for (const auto &[field, name] : fields)
        QCOMPARE(QAccessible::queryAccessibleInterface(field)->text(QAccessible::Name), name);
}

void tst_Accessibility::userListEntries()
{
    UserListBox box;
    box.resize(132, 224);
    box.show();
    box.activateWindow();
    // The focused state checked further down needs an active window, so the test waits for that
    // before going on.
    QVERIFY(QTest::qWaitForWindowActive(&box));
    box.users()->replace({QStringLiteral("Аня"), QStringLiteral("Борис"), QStringLiteral("Вика")}, QPixmap());
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&box);
    QVERIFY(list);
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->childCount(), 3);
    QStringList names;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *entry = list->child(i);
        QCOMPARE(entry->role(), QAccessible::ListItem);
        // Entries and list are compared as pointers: asking for the same row twice has to return
        // the same interface object, and parent() and indexOfChild() have to lead back to it.
        QCOMPARE(entry->parent(), list);
        QCOMPARE(list->indexOfChild(entry), i);
        QVERIFY(entry->state().selectable);
        QVERIFY(!entry->state().selected);
        names.append(entry->text(QAccessible::Name));
    }
    QCOMPARE(names, (QStringList{"Аня", "Борис", "Вика"}));
    // Goes from an entry's screen rectangle back to the entry, the way a reader finds what is
    // under the pointer.
    QCOMPARE(list->childAt(list->child(1)->rect().center().x(), list->child(1)->rect().center().y()), list->child(1));

    // A click makes an entry selected, and focused while the list has focus.
    box.setFocus();
    QTest::mouseClick(box.viewport(), Qt::LeftButton, {}, box.visualRect(box.users()->index(2)).center());
    QVERIFY(list->child(2)->state().selected);
    QVERIFY(list->child(2)->state().focused);
    QVERIFY(!list->child(0)->state().focused);

    // A new, shorter list: the entries read the new names, the rest are gone.
    QAccessibleInterface *third = list->child(2);
    box.users()->replace({QStringLiteral("Дима")}, QPixmap());
    QCOMPARE(list->childCount(), 1);
    QCOMPARE(list->child(0)->text(QAccessible::Name), QStringLiteral("Дима"));
    QVERIFY(!list->child(1));
    QVERIFY(third->state().invalid || !third->isValid());
}

// Uses the table interface and the entries' own actions, and checks through the window's list box
// that both change the same selection the user sees. The window is never shown, so none of this
// depends on it being visible.
void tst_Accessibility::userListChoosesLikeAClick()
{
    TForm1 window;
    window.ListBox1->users()->replace({QStringLiteral("Аня"), QStringLiteral("Борис"), QStringLiteral("Вика")},
                                      QPixmap());
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(window.ListBox1);
    QAccessibleTableInterface *table = list->tableInterface();
    QVERIFY(table);

    QVERIFY(table->selectRow(1));
    QCOMPARE(window.ListBox1->selectedName(), QStringLiteral("Борис"));
    QCOMPARE(window.ListBox1->currentIndex().row(), 1);
    QCOMPARE(table->selectedRows(), QList<int>{1});
    QVERIFY(list->child(1)->state().selected);
    // A click cannot take the choice away, and neither can the bus.
    QVERIFY(!table->unselectRow(1));
    QCOMPARE(window.ListBox1->selectedName(), QStringLiteral("Борис"));
    // The rows are 0 to 2, so 3 is the first one outside and must be refused.
    QVERIFY(!table->selectRow(3));

    // An entry's own action chooses it too.
    QAccessibleActionInterface *action = list->child(2)->actionInterface();
    QVERIFY(action);
    QVERIFY(action->actionNames().contains(QAccessibleActionInterface::pressAction()));
    action->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(window.ListBox1->selectedName(), QStringLiteral("Вика"));
    // Only one row can be chosen at a time: pressing the third entry has replaced the second, not
    // joined it.
    QCOMPARE(table->selectedRows(), QList<int>{2});
}

void tst_Accessibility::gaugeReadsAsProgressBar()
{
    PercentGauge gauge;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&gauge);
    QCOMPARE(iface->role(), QAccessible::ProgressBar);
    QAccessibleValueInterface *value = iface->valueInterface();
    QVERIFY(value);
    QCOMPARE(value->currentValue().toInt(), 0);
    QCOMPARE(value->maximumValue().toInt(), 100);
    gauge.setProgress(75);
    QCOMPARE(value->currentValue().toInt(), 75);
    QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("75%"));
    // One change of value must raise one event, and creating the gauge or asking for its interface
    // must raise none.
    QCOMPARE(eventsOf(&gauge, QAccessible::ValueChanged).size(), 1);
}

// Roles travel through the table as int, which needs no metatype of its own, and are cast back in
// the test. The panels are expected to have an empty name: they only group other controls.
void tst_Accessibility::mainWindowControlsAreNamed_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::newRow("send") << "BitBtn1" << int(QAccessible::Button) << "Отправить";
    QTest::newRow("news") << "BitBtn2" << int(QAccessible::Button) << "Новости";
    QTest::newRow("input") << "Edit1" << int(QAccessible::EditableText) << "Сообщение";
    QTest::newRow("transcript") << "Memo1" << int(QAccessible::EditableText) << "Сообщения чата";
    QTest::newRow("users") << "ListBox1" << int(QAccessible::List) << "Чатовцы";
    QTest::newRow("private") << "CheckBox1" << int(QAccessible::CheckBox) << "В приват";
    QTest::newRow("LAN off") << "lan1" << int(QAccessible::Graphic) << "Локальная сеть недоступна";
    QTest::newRow("LAN on") << "lan2" << int(QAccessible::Graphic) << "Локальная сеть доступна";
    QTest::newRow("user panel") << "Panel2" << int(QAccessible::Pane) << "";
    QTest::newRow("input panel") << "Panel3" << int(QAccessible::Pane) << "";
}

void tst_Accessibility::mainWindowControlsAreNamed()
{
    QFETCH(QString, control);
    QFETCH(int, role);
    QFETCH(QString, name);

    TForm1 window;
    // This array and the list of names below must keep the same order and length, as the position
    // in one is used as the index in the other. A new row in the data needs an entry in both, or
    // indexOf() gives -1.
    QWidget *widgets[] = {window.BitBtn1, window.BitBtn2, window.Edit1, window.Memo1, window.ListBox1,
                          window.CheckBox1, window.lan1, window.lan2, window.Panel2, window.Panel3};
    const QStringList names{"BitBtn1", "BitBtn2", "Edit1", "Memo1", "ListBox1",
                            "CheckBox1", "lan1", "lan2", "Panel2", "Panel3"};
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widgets[names.indexOf(control)]);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::Role(role));
    QCOMPARE(iface->text(QAccessible::Name), name);
}

void tst_Accessibility::everyWindowSaysWhatItIs()
{
    // Builds the whole set of windows at once, so the loop at the end also covers a window added
    // to the set later: it must have a caption and use it as its accessible name.
    WindowSet windows;
    QCOMPARE(QAccessible::queryAccessibleInterface(windows.Form1->Button1)->text(QAccessible::Description),
             QStringLiteral("Календарь"));
    QCOMPARE(QAccessible::queryAccessibleInterface(windows.Form12->start)->text(QAccessible::Name),
             QStringLiteral("Войти в чат"));
    QCOMPARE(QAccessible::queryAccessibleInterface(windows.Form11->bar2)->text(QAccessible::Name),
             QStringLiteral("Загрузка данных"));
    QCOMPARE(QAccessible::queryAccessibleInterface(windows.Form11->BitBtn1)->text(QAccessible::Name),
             QStringLiteral("Сохранить и закрыть"));
    QCOMPARE(QAccessible::queryAccessibleInterface(windows.Form13->BitBtn1)->text(QAccessible::Name),
             QStringLiteral("Закрыть"));

    // The windows that should report themselves as dialogs. All others in the set are expected to
    // be plain windows.
    const QList<QWidget *> dialogs{windows.Form3.get(), windows.Form6.get(), windows.Form7.get(),
                                   windows.Form9.get(), windows.Form15.get()};
    for (QWidget *window : windows.inCreationOrder()) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(window);
        // The class name is printed on failure, because the line number of a check inside a loop
        // does not tell which window failed.
        const QString what = QString::fromLatin1(window->metaObject()->className());
        QVERIFY2(iface, qPrintable(what));
        QCOMPARE(iface->role(), dialogs.contains(window) ? QAccessible::Dialog : QAccessible::Window);
        // Form12 is the exception: it is checked against a fixed name, not against its own window
        // title.
        const QString caption = window == windows.Form12.get() ? QStringLiteral("Vortenix") : window->windowTitle();
        QVERIFY2(!caption.isEmpty(), qPrintable(what));
        QCOMPARE(iface->text(QAccessible::Name), caption);
    }
}

void tst_Accessibility::altReachesTheMenus()
{
    // The commands live in the menu bar; Alt opens it from anywhere in the
    // window, as on the system the program was made for.
    TForm1 window;
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.Edit1->setFocus();
    QTest::keyClick(window.Edit1, Qt::Key_Alt);
    // Polled rather than compared once, as the menu bar may take up the key only after events have
    // been processed.
    QTRY_COMPARE(window.menuBar()->activeAction(), window.fileMenu->menuAction());
}

void tst_Accessibility::messageBoxIsAnAlert()
{
    platform::installMessageBoxes(nullptr); // the real boxes
    platform::announcePlain(QStringLiteral("Событие"));
    QMessageBox *box = nullptr;
    // announcePlain() hands back no pointer and returns with the box still open, so the box is
    // looked up among the visible top-level widgets.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<QMessageBox *>(widget); found && found->isVisible())
            box = found;
    QVERIFY(box);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(box);
    QCOMPARE(iface->role(), QAccessible::AlertMessage);
    // Which of the two properties carries the message is left open; either one will do.
    QVERIFY(iface->text(QAccessible::Value).contains(QStringLiteral("Событие"))
            || iface->text(QAccessible::Description).contains(QStringLiteral("Событие")));
    delete box;
    platform::installMessageBoxes(&m_sandbox->boxes);
}

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_Accessibility)
#include "tst_accessibility.moc"
