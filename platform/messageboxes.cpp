/*
 * Builds message boxes and shows them through one replaceable object. The show and ask functions
 * pack a kind, title and text into a Box and pass it to whatever current() points at, which is the
 * real Qt boxes until installMessageBoxes() puts something else there. The real boxes take their
 * parent window from boxOwner() at the moment they are made, so a new owner affects later boxes
 * alone.
 */
#include "messageboxes.h"

#include "failure.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>

#include <memory>

#include <cstdio>

namespace platform {
namespace {

QPointer<QWidget> &boxOwner()
{
    // A QPointer turns null when its widget is destroyed, so a box made after that has no parent
    // rather than a dangling one.
    static QPointer<QWidget> owner;
    return owner;
}

} // namespace

void setMessageBoxOwner(QWidget *owner)
{
    boxOwner() = owner;
}

std::unique_ptr<QMessageBox> makeMessageBox(const Box &box)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (box.kind) {
    case BoxKind::Confirm:
    case BoxKind::Question: icon = QMessageBox::Question; break;
    case BoxKind::Plain: icon = QMessageBox::NoIcon; break;
    case BoxKind::Error:
    case BoxKind::Stop: icon = QMessageBox::Critical; break;
    }
    const QMessageBox::StandardButtons buttons =
        box.kind == BoxKind::Question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::StandardButtons(QMessageBox::Ok);
    auto mb = std::make_unique<QMessageBox>(icon, box.title, box.text, buttons, boxOwner().data());
    // Enter then answers No, and show() counts only Yes as agreement.
    if (box.kind == BoxKind::Question)
        mb->setDefaultButton(QMessageBox::No);
    if (icon == QMessageBox::NoIcon) {
        // Qt keeps the icon's column, as a spacer and a gap, even without
        // an icon: the text would sit off-centre to the right.
        if (auto *grid = qobject_cast<QGridLayout *>(mb->layout())) {
            for (int i = 0; i < grid->count(); ++i) {
                if (QSpacerItem *spacer = grid->itemAt(i)->spacerItem())
                    spacer->changeSize(0, 0);
            }
            grid->setHorizontalSpacing(0);
            // A spacer changed after it joined a layout takes effect only once the layout is
            // invalidated.
            grid->invalidate();
        }
    }
    return mb;
}

namespace {

class WidgetMessageBoxes : public MessageBoxes
{
public:
    bool show(const Box &box) override
    {
        std::unique_ptr<QMessageBox> mb = makeMessageBox(box);
        mb->setWindowModality(Qt::ApplicationModal);
        if (!box.waits) {
            // Nobody waits for this box, so it must outlive the call: release() gives up ownership
            // and Qt deletes the box when it closes.
            mb->setAttribute(Qt::WA_DeleteOnClose);
            mb.release()->show();
            return true;
        }
        const int chosen = mb->exec();
        return box.kind != BoxKind::Question || chosen == QMessageBox::Yes;
    }
};

WidgetMessageBoxes &widgetBoxes()
{
    static WidgetMessageBoxes widgets;
    return widgets;
}

MessageBoxes *&current()
{
    // Starts at the real boxes and is never set to null, so callers use it unchecked.
    static MessageBoxes *boxes = &widgetBoxes();
    return boxes;
}

} // namespace

MessageBoxes *installMessageBoxes(MessageBoxes *boxes)
{
    MessageBoxes *previous = current();
    current() = boxes ? boxes : &widgetBoxes();
    return previous;
}

// Recorders may be nested: each keeps the object it displaced and puts it back, so they must be
// destroyed in reverse order of creation.
RecordingMessageBoxes::RecordingMessageBoxes()
    : m_previous(installMessageBoxes(this))
{
}

RecordingMessageBoxes::~RecordingMessageBoxes()
{
    installMessageBoxes(m_previous);
}

QStringList RecordingMessageBoxes::texts(BoxKind kind) const
{
    QStringList result;
    for (const Box &b : shown) {
        if (b.kind == kind)
            result.append(b.text);
    }
    return result;
}

QString applicationName()
{
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // The first dot counts: "CLIENT.v2.bin" is cut to "CLIENT" and becomes "Client" below.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

void showConfirm(const QString &text)
{
    current()->show({BoxKind::Confirm, QStringLiteral("Confirm"), text});
}

bool askYesNo(const QString &text)
{
    return current()->show({BoxKind::Question, applicationName(), text});
}

void showPlain(const QString &text)
{
    current()->show({BoxKind::Plain, applicationName(), text});
}

void announcePlain(const QString &text)
{
    current()->show({BoxKind::Plain, applicationName(), text, false});
}

void showStartupFailure(const QString &text)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(applicationName()), qPrintable(text));
    std::fflush(stderr);
    const QString platformName = QGuiApplication::platformName();
    const bool unanswerable = platformName == QLatin1String("offscreen") || platformName == QLatin1String("minimal");
    // An installed recorder still receives the box on these platforms; only a real one, whose
    // exec() would wait forever, is skipped.
    if (current() == &widgetBoxes() && unanswerable)
        return;
    current()->show({BoxKind::Stop, applicationName(), text});
}

void showErrorBox(const QString &text)
{
    current()->show({BoxKind::Error, applicationName(), text});
}

} // namespace platform
