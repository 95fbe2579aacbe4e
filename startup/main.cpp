#include "windowset.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    WindowSet windows;
    windows.Form1->show();
    return app.exec();
}
