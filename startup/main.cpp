#include "application.h"
#include "windowset.h"

#include "platform/failure.h"
#include "platform/messageboxes.h"

#include <QApplication>

#include <cstdio>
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

} // namespace

int main(int argc, char *argv[])
{
    if (answeredCommandLine(argc, argv))
        return 0;
    QApplication app(argc, argv);
    startup::prepareApplication(app);
    // A window that cannot be made (a media file that cannot be opened) ends
    // the program before any window is shown.
    std::unique_ptr<WindowSet> windows;
    try {
        windows = std::make_unique<WindowSet>();
    } catch (const platform::Failure &failure) {
        platform::showStartupFailure(failure.text());
        return 1;
    }
    QObject::connect(windows->Form1.get(), &TForm1::programEnding, &app, [] { QCoreApplication::exit(0); });
    windows->Form1->show();
    return app.exec();
}
