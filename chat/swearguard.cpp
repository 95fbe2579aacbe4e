#include "swearguard.h"

#include <array>

namespace chat {
namespace {

// Case variants are entries of their own, and a few appear twice: only
// whether some entry matches counts. The last five are personal names.
constexpr std::array<const char16_t *, 31> forbidden = {
    u"лох",    u"Лох",    u"ЛОХ",      u"ты лох",   u"сука",     u"гандон",   u"гандон", u"заебал",
    u"гондон", u"мудак",  u"мудак",    u"Мудак",    u"МУДАК",    u"пес",      u"ПЕС",    u"Пес",
    u"пизда",  u"Пизда",  u"пиздец",   u"Пиздец",   u"Пиздец",   u"соси",     u"Соси",   u"СОСИ",
    u"ШРЕК ЛОХ", u"шрек лох", u"Колян", u"Коля",    u"Николай",  u"Колька",   u"Коленька",
};

} // namespace

bool isForbidden(QStringView text)
{
    for (const char16_t *entry : forbidden) {
        if (text == QStringView(entry))
            return true;
    }
    return false;
}

} // namespace chat
