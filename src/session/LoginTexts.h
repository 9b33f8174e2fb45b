#pragma once

#include <QString>

// The login's texts that the login dialog or the panel shows and diagnostics print as well, so
// that an administrator reads the very words the operator saw.
namespace LoginTexts {

inline const QString EmptyName = QStringLiteral("用户名不能为空！   ");
// What the staff service's empty answer is shown as: no such staff member or a wrong password.
inline const QString Rejected = QStringLiteral("用户名或密码错误！    ");
inline const QString PhotoFailed = QStringLiteral("获取用户头像失败");

} // namespace LoginTexts
