/*
 * Builds the small settings windows at fixed positions and acts on their Ok buttons. The nick and
 * address windows write their fields through startup::writeSettingsFile and then close; the colour
 * window writes nothing and hands its two colours on through colorsChosen. WindowSet fills the
 * nick and address fields at start and connects the signal to the main window. ColorPicker keeps
 * the wanted colour's name until its list is filled.
 */
#include "settingsdialogs.h"

#include "settingsfiles.h"

#include "platform/accessibility.h"
#include "platform/colors.h"
#include "platform/failure.h"
#include "platform/textfilter.h"

#include <QPainter>

using platform::SystemColor;
using platform::systemColor;

namespace {

QFont boldFont(QWidget *widget)
{
    QFont font = widget->font();
    font.setBold(true);
    return font;
}

} // namespace

TForm3::TForm3(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , Edit1(new QLineEdit(this))
    , BitBtn1(new QPushButton(QStringLiteral("Ok"), this))
{
    platform::reportAs(this, platform::AccessibleKind::Dialog);
    setWindowTitle(QStringLiteral("Выбрать ник!"));
    platform::paintBackground(this, systemColor(SystemColor::Background));
    Edit1->setGeometry(8, 10, 161, 21);
    QPalette pal = Edit1->palette();
    pal.setColor(QPalette::Base, systemColor(SystemColor::DkShadow3D));
    pal.setColor(QPalette::Text, systemColor(SystemColor::Window));
    Edit1->setPalette(pal);
    platform::restrictToWindows1251(Edit1);
    Edit1->setAccessibleName(QStringLiteral("Ник"));
    BitBtn1->setGeometry(178, 8, 75, 25);
    BitBtn1->setFont(boldFont(BitBtn1));
    BitBtn1->setAutoDefault(true); // Enter presses it only while it has the focus
    resize(261, 41);
    move(240, 200);
    // BitBtn1Click can throw platform::Failure out of writeSettingsFile, and Qt does not support
    // an exception leaving a slot, so the click is connected through guarded.
    connect(BitBtn1, &QPushButton::clicked, this, platform::guarded(this, &TForm3::BitBtn1Click));
}

// The last argument adds CR LF after the nick; reading stops at the first CR or LF, so the ending
// does not come back into the field. A failed write throws past close(), leaving the window open
// with the typed text.
void TForm3::BitBtn1Click()
{
    startup::writeSettingsFile(QString::fromUtf16(startup::nickFile), Edit1->text(), true);
    close();
}

TForm15::TForm15(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , Label1(new QLabel(QStringLiteral("Ip адрес"), this))
    , Label2(new QLabel(QStringLiteral("Порт"), this))
    , Edit1(new QLineEdit(this))
    , Edit2(new QLineEdit(this))
    , CheckBox1(new QCheckBox(QStringLiteral("Шифрование (TLS)"), this))
    , BitBtn1(new QPushButton(QStringLiteral("ok"), this))
{
    platform::reportAs(this, platform::AccessibleKind::Dialog);
    setWindowTitle(QStringLiteral("Ip & port"));
    platform::paintBackground(this, systemColor(SystemColor::Background));
    for (QLabel *label : {Label1, Label2}) {
        label->setFont(boldFont(label));
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(pal);
    }
    Label1->setGeometry(8, 6, 121, 16);
    Edit1->setGeometry(8, 24, 121, 21);
    Label2->setGeometry(136, 6, 65, 16);
    Edit2->setGeometry(136, 24, 65, 21);
    // A screen reader names each field by the label above it.
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);
    BitBtn1->setGeometry(208, 22, 51, 25);
    BitBtn1->setAutoDefault(true); // Enter presses it only while it has the focus
    CheckBox1->setGeometry(8, 52, 193, 20);
    QPalette checkPal = CheckBox1->palette();
    checkPal.setColor(QPalette::WindowText, Qt::white);
    CheckBox1->setPalette(checkPal);
    setTabOrder(Edit2, CheckBox1);
    setTabOrder(CheckBox1, BitBtn1);
    platform::restrictToWindows1251(Edit1);
    platform::restrictToWindows1251(Edit2);
    setFixedSize(267, 78);
    move(240, 260);
    connect(BitBtn1, &QPushButton::clicked, this, platform::guarded(this, &TForm15::BitBtn1Click));
}

// Each value has its own file, and the first write that throws ends the method: if the port fails,
// the new address is already on disk, the TLS choice is not written and the window stays open.
void TForm15::BitBtn1Click()
{
    startup::writeSettingsFile(QString::fromUtf16(startup::addressFile), Edit1->text(), false);
    startup::writeSettingsFile(QString::fromUtf16(startup::portFile), Edit2->text(), false);
    startup::writeSettingsFile(QString::fromUtf16(startup::tlsFile),
                               CheckBox1->isChecked() ? QStringLiteral("1") : QStringLiteral("0"), false);
    close();
}

ColorPicker::ColorPicker(QWidget *parent)
    : QComboBox(parent)
{
    setIconSize(QSize(16, 12));
    setMaxVisibleItems(16);
}

void ColorPicker::showEvent(QShowEvent *event)
{
    fill();
    QComboBox::showEvent(event);
}

// Later calls return at the count check, before setSelected, so a colour the user picked survives
// closing and reopening the dialog.
void ColorPicker::fill()
{
    // The 47 entries and their swatches wait until the dialog is first
    // shown: the window is created at start with all the others, and
    // nothing reads a picker before it is on screen.
    if (count() > 0)
        return;
    for (const platform::NamedColor &named : platform::namedColors()) {
        QPixmap swatch(iconSize());
        swatch.fill(Qt::black);
        QPainter painter(&swatch);
        // With 16 by 12 icons, the one-pixel inset paints 14 by 10 and leaves the black as a thin
        // frame.
        painter.fillRect(swatch.rect().adjusted(1, 1, -1, -1), named.color);
        painter.end();
        addItem(QIcon(swatch), named.name, named.color);
    }
    // A combo box selects its first item by itself when it stops being empty, so the remembered
    // name is applied after the loop.
    setSelected(m_initial);
}

// While the list is empty findText returns -1 and only m_initial holds the name, until fill()
// calls this again. A name absent from the filled list also gives -1: nothing is selected and
// selected() returns an invalid colour.
void ColorPicker::setSelected(const QString &name)
{
    m_initial = name;
    setCurrentIndex(findText(name));
}

// Fills first, so a picker that was never shown still answers with its initial colour.
QColor ColorPicker::selected()
{
    fill();
    return currentData().value<QColor>();
}

TForm9::TForm9(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , Label1(new QLabel(QStringLiteral("Цвет фона"), this))
    , Label2(new QLabel(QStringLiteral("Цвет текста"), this))
    , colorf(new ColorPicker(this))
    , colort(new ColorPicker(this))
    , BitBtn1(new QPushButton(QStringLiteral("Ok"), this))
{
    platform::reportAs(this, platform::AccessibleKind::Dialog);
    setWindowTitle(QStringLiteral("Цвета"));
    platform::paintBackground(this, systemColor(SystemColor::BtnFace));
    Label1->setGeometry(8, 8, 180, 16);
    colorf->setGeometry(8, 26, 180, 22);
    Label2->setGeometry(8, 56, 180, 16);
    colort->setGeometry(8, 74, 180, 22);
    Label1->setBuddy(colorf);
    Label2->setBuddy(colort);
    BitBtn1->setGeometry(58, 108, 75, 25);
    BitBtn1->setFont(boldFont(BitBtn1));
    BitBtn1->setAutoDefault(true); // Enter presses it only while it has the focus
    colorf->setSelected(QStringLiteral("Background"));
    colort->setSelected(QStringLiteral("3D Light"));
    resize(197, 142);
    move(300, 200);
    connect(BitBtn1, &QPushButton::clicked, this, platform::guarded(this, &TForm9::BitBtn1Click));
}

void TForm9::BitBtn1Click()
{
    emit colorsChosen(colorf->selected(), colort->selected());
    close();
}
