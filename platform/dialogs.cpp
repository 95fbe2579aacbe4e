#include "dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>

namespace platform {
namespace {

class WidgetDialogs : public Dialogs
{
public:
    std::optional<QString> saveFileName(QWidget *parent, const QString &filter) override
    {
        // QFileDialog confirms before it replaces an existing file and adds
        // no extension of its own.
        const QString name = QFileDialog::getSaveFileName(parent, QString(), QString(), filter);
        if (name.isEmpty())
            return std::nullopt;
        return name;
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

Dialogs *&current()
{
    static Dialogs *d = &widgetDialogs();
    return d;
}

} // namespace

Dialogs *installDialogs(Dialogs *d)
{
    Dialogs *previous = current();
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
    if (!printToPdf)
        return false;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(*printToPdf);
    return true;
}

} // namespace platform
