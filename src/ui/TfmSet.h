#pragma once

#include "FormDialog.h"

class HotkeyEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;
class TIniOpt;

// The settings dialog: device address, communication server and the four hotkeys.
class TfmSet : public FormDialog
{
    Q_OBJECT

public:
    // The editors are filled from opt once, here; later showings keep what was last typed.
    explicit TfmSet(TIniOpt& opt, QWidget* parent = nullptr);

    // Stores the values in opt in the dialog's order, saves Config.ini, tells the user and closes.
    // A number that is not an integer throws AppError there: the values before it stay stored,
    // nothing is saved and the dialog stays open.
    void btnSaveClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    TIniOpt& m_opt;
    QTabWidget* m_pgc1;
    QWidget* m_ts1;
    QWidget* m_ts2;
    QLineEdit* m_edtDevID;
    QLineEdit* m_edtServerIP;
    QLineEdit* m_edtServerPort;
    HotkeyEdit* m_hkWelcome;
    HotkeyEdit* m_hkAppInvite;
    HotkeyEdit* m_hkNotice;
    HotkeyEdit* m_hkPause;
    QPushButton* m_btnSave;
    bool m_faceSet = false;
};
