/*
 * Builds a small fixed-size window of radio buttons and check boxes, and turns the chosen radio
 * button into a sound number. The widgets themselves hold the state: messageSound() looks at the
 * buttons each time it is called, so there is no separate value to keep in step.
 */
#include "sounddialog.h"

#include "platform/choicefocus.h"
#include "platform/accessibility.h"
#include "platform/colors.h"

using platform::SystemColor;
using platform::systemColor;

// Qt::Window makes this a window of its own even with a parent. The controls are children of the
// dialog and are deleted with it.
TForm7::TForm7(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , r1(new QRadioButton(QStringLiteral(" звук 1"), this))
    , r2(new QRadioButton(QStringLiteral(" звук 2"), this))
    , r3(new QRadioButton(QStringLiteral(" звук 3"), this))
    , r4(new QRadioButton(QStringLiteral(" звук 4"), this))
    , r5(new QRadioButton(QStringLiteral(" звук 5"), this))
    , r6(new QRadioButton(QStringLiteral("Без звука"), this))
    , vvod(new QCheckBox(QStringLiteral("звук ввода"), this))
    , notify(new QCheckBox(QStringLiteral("уведомления"), this))
    , Button1(new QPushButton(QStringLiteral("OK"), this))
    , m_group(new QButtonGroup(this))
{
    platform::reportAs(this, platform::AccessibleKind::Dialog);
    setWindowTitle(QStringLiteral("Выбор звука!"));
    platform::paintBackground(this, systemColor(SystemColor::Highlight), systemColor(SystemColor::HighlightText));

    // One group, and none chosen at start: no message sound until the user
    // picks one or connects.
    int y = 8;
    for (QRadioButton *r : {r1, r2, r3, r4, r5, r6}) {
        m_group->addButton(r);
        r->setGeometry(12, y, 110, 20);
        y += 22;
    }
    // Called once the group holds its buttons. By now y is 8 + 6 * 22 = 140, so the check boxes
    // land at 144 and 166, the button at 194, and the window is 228 high.
    platform::tabToTheChosen(m_group);
    vvod->setGeometry(12, y + 4, 110, 20);
    y += 22;
    notify->setGeometry(12, y + 4, 110, 20);
    notify->setChecked(true);
    notify->setToolTip(QStringLiteral("Показывать уведомление рабочего стола о личном сообщении или сообщении с вашим "
                                      "ником, пока окно чата свёрнуто или не активно"));
    Button1->setGeometry(36, y + 32, 65, 25);
    // Auto-default is off for buttons outside a QDialog. With it on, Enter presses the button when
    // it has the focus.
    Button1->setAutoDefault(true);
    setFixedSize(137, y + 66);
    move(320, 220);
    connect(Button1, &QPushButton::clicked, this, &QWidget::close);
}

// The array order fixes the numbers: r4 gives 3. r6 is left out on purpose, so choosing it falls
// through to -1.
int TForm7::messageSound() const
{
    const QRadioButton *sounds[] = {r1, r2, r3, r4, r5};
    for (int i = 0; i < 5; ++i) {
        if (sounds[i]->isChecked())
            return i;
    }
    return -1;
}
