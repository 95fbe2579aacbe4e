// Writes the program icon into an icon-theme tree, one PNG per size:
//   vortenix-draw-icons OUTPUT_DIR  ->  OUTPUT_DIR/hicolor/NxN/apps/vortenix.png
// The build runs it, so the installed icons are always the ones the
// program draws for its windows and tray.

#include "shell/pictures.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vortenix-draw-icons OUTPUT_DIR\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(size);
        const QString file = folder + QStringLiteral("/vortenix.png");
        if (!QDir().mkpath(folder) || !shell::pictures::programIconPicture(size).save(file, "PNG")) {
            std::fprintf(stderr, "vortenix-draw-icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
