#pragma once

#include <QString>
#include <exception>
#include <functional>

// The default error box: every entry from the event loop runs through Guarded() (or the
// application's notify() override, which calls the same handler), so no exception ever
// crosses Qt's event loop.

// The text the default error box shows for an exception message: a "." is appended when the
// message is not empty and its last character sorts after ".".
QString DefaultErrorBoxText(const QString& message);

// Text of any exception: AppError's message, else what() as UTF-8, else "Unknown exception".
QString ExceptionMessage(std::exception_ptr error);

// The class of the exception as the program names it ("EControlNotCreatable", "std::bad_alloc").
QString ExceptionClassName(std::exception_ptr error);

// The text of the "Application Error" box that ends a start which cannot go on: the class of
// the exception actually raised, its message, and what the administrator can do about it.
QString ApplicationErrorText(std::exception_ptr error);

// Shows the default error box for the current exception (call from a catch block) or for error.
void ShowDefaultErrorBox(std::exception_ptr error);

// Runs f; an exception from it goes to the default error box. Returns false when f threw.
//
// Which entries run in Guarded(): every slot that Qt calls through a signal connection and that
// calls the evaluator control, opens a dialog or calls back into another part, because an
// exception must not unwind through Qt's signal code; and every step whose caller goes on after
// the error box (the panel's creation step, the close request). Event handlers that Qt calls
// from notify() (key presses, paint, the close event's own default) are left to
// VantrelApplication::notify(), which shows the same box.
bool Guarded(const std::function<void()>& f);
