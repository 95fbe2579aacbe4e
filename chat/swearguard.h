#pragma once

#include <QStringView>

// The swearing guard: a user whose whole input line equals a forbidden
// phrase is announced in the chat and may not send for ten minutes.
namespace chat {

inline constexpr auto blockAnnouncement = u"Заблокирован за не цезурное выражение своих мыслей          <<Бот-Админ>>";
inline constexpr auto blockNotice = u"Вы заблокированны на 10 мин за мат";
inline constexpr int guardInterval = 1000;
inline constexpr int blockDuration = 600000;

// The whole text against each forbidden entry: exact and case-sensitive,
// no trimming, no search inside longer text.
bool isForbidden(QStringView text);

} // namespace chat
