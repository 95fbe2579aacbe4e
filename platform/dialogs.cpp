/*
 * Routes the file and print questions through one replaceable pointer, held by current().
 * dialogs() returns whatever is installed there: the Qt widgets by default, or a ScriptedDialogs,
 * which installs itself when constructed and puts its predecessor back when destroyed. Nested
 * scripted objects must therefore be destroyed in reverse order of creation, or the pointer ends
 * at a destroyed one.
 */
#include "dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>

namespace platform {

void prepareSaveDialog(QFileDialog &dialog, const QString &filter)
{
    // Qt's own dialog, whatever the desktop offers, so that it has no
    // places bar; it confirms before it replaces an existing file and adds
    // no extension of its own.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    // Emptied as well as hidden: the sidebar is looked up by object name, and if that finds
    // nothing the list still has no places.
    dialog.setSidebarUrls({});
    if (QWidget *sidebar = dialog.findChild<QWidget *>(QStringLiteral("sidebar")))
        sidebar->hide();
}

namespace {

class WidgetDialogs : public Dialogs
{
public:
    std::optional<QString> saveFileName(QWidget *parent, const QString &filter) override
    {
        QFileDialog dialog(parent);
        prepareSaveDialog(dialog, filter);
        // The second test guards constFirst(), which must not be called on an empty list.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().constFirst();
    }

    std::optional<QString> openFileName(QWidget *parent, const QString &filter) override
    {
        const QString name = QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
        if (name.isEmpty())
            return std::nullopt;
        return QFileInfo(name).absoluteFilePath();
    }

    bool setUpPrinter(QPrinter &printer, QWidget *parent) override
    {
        QPrintDialog dialog(&printer, parent);
        return dialog.exec() == QDialog::Accepted;
    }
};

WidgetDialogs &widgetDialogs()
{
    static WidgetDialogs widgets;
    return widgets;
}

// Returns a reference to the pointer, so that installDialogs() can assign through the call.
Dialogs *&current()
{
    static Dialogs *d = &widgetDialogs();
    return d;
}

} // namespace

Dialogs *installDialogs(Dialogs *d)
{
    Dialogs *previous = current();
    // Null selects the widgets, so the pointer itself is never null and dialogs() can dereference
    // it unchecked.
    current() = d ? d : &widgetDialogs();
    return previous;
}

Dialogs &dialogs()
{
    return *current();
}

ScriptedDialogs::ScriptedDialogs()
    : m_previous(installDialogs(this))
{
}

ScriptedDialogs::~ScriptedDialogs()
{
    installDialogs(m_previous);
}

std::optional<QString> ScriptedDialogs::saveFileName(QWidget *, const QString &filter)
{
    asked.append(QStringLiteral("save ") + filter);
    return saveAnswer;
}

std::optional<QString> ScriptedDialogs::openFileName(QWidget *, const QString &filter)
{
    asked.append(QStringLiteral("open ") + filter);
    return openAnswer;
}

bool ScriptedDialogs::setUpPrinter(QPrinter &printer, QWidget *)
{
    asked.append(QStringLiteral("print"));
    // An unset printToPdf acts as Cancel: the question is recorded, but the printer keeps its
    // settings.
    if (!printToPdf)
        return false;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(*printToPdf);
    return true;
}

} // namespace platform
