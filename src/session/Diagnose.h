#pragma once

#include <QString>

#include <cstdio>
#include <optional>

// vantrel --diagnose: checks, in the working directory and without a window, what the terminal
// needs at the counter — Config.ini, the server address, the staff service's description, the
// evaluator driver and the communication server — and prints each result with the text the
// operator would see. With a login name it also tries a login on the staff service and on the
// device (and goes off duty again); the password comes from standard input.
struct DiagnoseOptions
{
    std::optional<QString> loginName;
    // Read once, only when a login is tried.
    std::FILE* passwordInput = stdin;
    std::FILE* output = stdout;
};

// 0 when every check passed, 1 otherwise. A QCoreApplication must exist.
int RunDiagnose(const DiagnoseOptions& options);
