#include "application.h"

#include "platform/colors.h"
#include "platform/fonts.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOption>
#include <QStyle>
#include <QStyleFactory>

namespace startup {
namespace {

// The classic style draws scroll-bar tracks with a dither pattern; a
// pattern fill that tall sends Qt's raster painter to its thread pool on
// every repaint. The track is filled with the pattern's mean colour instead.
class ClassicStyle : public QProxyStyle
{
public:
    explicit ClassicStyle(QStyle *base) : QProxyStyle(base) {}

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        // With nothing to scroll the slider covers the whole track and is
        // drawn with the same pattern.
        const auto *slider = qstyleoption_cast<const QStyleOptionSlider *>(option);
        const bool emptySlider = element == CE_ScrollBarSlider && slider && slider->minimum == slider->maximum;
        if (element == CE_ScrollBarAddPage || element == CE_ScrollBarSubPage || emptySlider) {
            const QColor light = option->palette.color(QPalette::Light);
            const QColor button = option->palette.color(QPalette::Button);
            QColor track = option->state & State_Sunken && !emptySlider ? option->palette.color(QPalette::Dark)
                                                        : QColor((light.red() + button.red()) / 2,
                                                                 (light.green() + button.green()) / 2,
                                                                 (light.blue() + button.blue()) / 2);
            painter->fillRect(option->rect, track);
            return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

} // namespace

void prepareApplication(QApplication &app)
{
    // The classic Windows look the interface was made for; it also draws
    // without the gradients that send Qt's painter to its thread pool.
    if (QStyle *classic = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(new ClassicStyle(classic));
    QApplication::setFont(platform::windowsFont(QStringLiteral("MS Sans Serif"), 11));
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Highlight, platform::systemColor(platform::SystemColor::Highlight));
    palette.setColor(QPalette::HighlightedText, platform::systemColor(platform::SystemColor::HighlightText));
    QApplication::setPalette(palette);
    app.setQuitOnLastWindowClosed(false);
    // Lets a desktop tie the windows to the menu entry (its icon, its name).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vortenix.Vortenix"));

    // The dialogs Qt draws itself (save, print, the overwrite question)
    // speak the program's language whatever the system locale; the
    // program's own texts are Russian in the source.
    auto *translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

} // namespace startup
