#include "application.h"
#include "windowset.h"

#include "platform/failure.h"
#include "platform/messageboxes.h"

#include <QApplication>

#include <QByteArray>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// --help and --version answer before anything needs a display; no other
// argument changes what the program does.
bool answeredCommandLine(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("vortenix %s\n", VORTENIX_VERSION);
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            // The program itself, which the vortenix command starts in the
            // user's folder; the command answers --help on its own.
            std::printf("Usage: vortenix [--help] [--version]\n"
                        "Vortenix, a chat client for the local network.\n"
                        "It reads and writes its files (data/, Log/, news/) in the current folder.\n\n"
                        "  -h, --help     show this help and exit\n"
                        "  -v, --version  show the version and exit\n");
            return true;
        }
    }
    return false;
}

// While the application is being made, Qt's messages wait here: when no
// display can be reached Qt ends the program with several lines and an
// abort, where the user needs one line and a plain failure status.
struct HeldMessage
{
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
QList<HeldMessage> *heldMessages = nullptr;

void holdDuringStart(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "vortenix: no display to show the window on (is DISPLAY or WAYLAND_DISPLAY set, "
                             "and the desktop running?)\n");
        std::_Exit(1);
    }
    heldMessages->append({type, context.file, context.function, context.category, context.line, text});
}

} // namespace

int main(int argc, char *argv[])
{
    if (answeredCommandLine(argc, argv))
        return 0;
    QList<HeldMessage> held;
    heldMessages = &held;
    const QtMessageHandler qtHandler = qInstallMessageHandler(holdDuringStart);
    QApplication app(argc, argv);
    // Made: what Qt said meanwhile is said after all.
    qInstallMessageHandler(qtHandler);
    for (const HeldMessage &m : std::as_const(held)) {
        const QMessageLogContext context(m.file.constData(), m.line, m.function.constData(), m.category.constData());
        qt_message_output(m.type, context, m.text);
    }
    startup::prepareApplication(app);
    // A window that cannot be made (a media file that cannot be opened) ends
    // the program before any window is shown.
    std::unique_ptr<WindowSet> windows;
    try {
        windows = std::make_unique<WindowSet>(WindowSet::Making::MainWindowFirst);
    } catch (const platform::Failure &failure) {
        platform::showStartupFailure(failure.text());
        return 1;
    }
    QObject::connect(windows->Form1.get(), &TForm1::programEnding, &app, [] { QCoreApplication::exit(0); });
    windows->Form1->show();
    return app.exec();
}
