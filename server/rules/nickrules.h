#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Which nicks a user may take, apart from who holds what. A nick is the
// client's Windows-1251 bytes; every list, label and refusal shows it, so it
// must read as one name and as nothing else: no space (a label's nick part
// ends at its first space), no ">" (it would end the label's time), no
// control character, invisible character or byte without a character, no
// message start, not the
// server's own name, and not a mix of Latin and Cyrillic letters that looks
// like another user's name.
namespace server {

// The server's own name in every line it writes.
QString serverName();

// Why a nick cannot name a connection, as the user is told; nothing when
// it can. Who already holds it is the admission's question.
std::optional<QString> nickProblem(QByteArrayView nick, int maxBytes);
QString nickTooLong(int maxBytes);
// For a nick another user holds, here or on another server of the chat, as
// `held`: where the two differ, the user is told what theirs looks like, or
// "Ian" refused for "lan" would read as a fault of the server.
QString nickTaken(const QString &nick, const QString &held = {});
// For a nick bound to another user's key, first bound as `owned`.
QString nickOwned(const QString &nick, const QString &owned = {});

// Two nicks are one user's when their keys are equal: they look alike,
// whatever the letter case and script (Unicode's confusable skeleton, as
// ICU has it: "ТОМ" is "TOM", "Васе" is "Bace", "I" is "l"), whichever of
// ё and е or of Ukrainian and Russian letters was typed, and with
// punctuation and symbols passed over ("С.ервер" is "Сервер").
QString nickKey(QByteArrayView nick);

} // namespace server
