#pragma once

#include <QDialog>

// A dialog of the terminal (login, notice, settings). None has a Cancel button: only its close
// box closes it without OK, so Escape, which Qt's dialogs take as Cancel, does nothing. A stray
// Escape would otherwise throw away a half-typed notice or settings, or end the program at the
// login gate.
class FormDialog : public QDialog
{
    Q_OBJECT

public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
