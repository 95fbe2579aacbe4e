/*
 * Prints text by way of a file: the content is written to the copy, read back, decoded from
 * Windows-1251 into the document and sent to the printer.
 */
#include "printing.h"

#include "wire/codec.h"
#include "dialogs.h"
#include "paths.h"
#include "textfiles.h"

#include <QPrinter>
#include <QTextDocument>

namespace platform {

void printThroughCopy(QTextDocument &document, const QString &copyName, const QByteArray &content,
                      const QFont &font, QWidget *parent)
{
    const QString path = runtimePath(copyName);
    writeLinesFile(path, content, copyName);
    document.setDefaultFont(font);
    document.setPlainText(wire::fromWindows1251(readWholeFile(path, copyName)));

    QPrinter printer;
    // Stopping here prints nothing, but the copy stays written and the document filled.
    if (!dialogs().setUpPrinter(printer, parent))
        return;
    printer.setDocName(copyName);
    document.print(&printer);
}

} // namespace platform
