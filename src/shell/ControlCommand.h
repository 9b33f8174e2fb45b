#pragma once

#include <QStringList>

// vantrel --ctl: a business system drives the running terminal of this user and display.
//   welcome | appraise | pause | resume | notice [--mode display|voice|both] TEXT | status
// Exit codes: 0 done, 1 the terminal refused or the action failed (the reason on standard
// error), 2 wrong usage, 3 no terminal answers.
namespace ControlCommand {

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNoTerminal = 3;

// Commands that wait for the device get this long for the answer.
inline constexpr int kReplyTimeoutMs = 40'000;

// arguments: what follows --ctl. A QCoreApplication must exist.
int run(const QStringList& arguments);

QString usage();

} // namespace ControlCommand
