#pragma once

#include "Pictures.h"

#include "FormDialog.h"
#include <functional>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The login gate: asks for a login name and a password, runs the staff login sequence handed in
// by the main panel, remembers the names that succeeded in Local.dat, and closes with OK once the
// whole sequence has worked.
class TfmLogin : public FormDialog
{
    Q_OBJECT

public:
    // staffLogin: true when both the staff service and the device accepted the staff member,
    // false when the service returned no staff record; throws with the text to show otherwise.
    TfmLogin(std::function<bool(const QString& name, const QString& password)> staffLogin,
             std::function<void()> showSettings, QWidget* parent = nullptr);

    void setVisible(bool visible) override;

    // The pictures the dialog shows, at their sizes: what a start can render ahead.
    static std::vector<Pictures::Picture> pictures();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void btnLoginClick();
    void btnSetClick();
    void loadRememberedNames();
    void rememberLoginName(const QString& name);
    void updatePictures();

    std::function<bool(const QString&, const QString&)> m_staffLogin;
    std::function<void()> m_showSettings;
    // A login sequence is running; staffLogin may spin a nested event loop while it waits.
    bool m_loginRunning = false;
    qreal m_picturesDpr = 0;

    QLabel* imgLogin;
    QLabel* imgUser;
    QLabel* imgPsw;
    QFrame* bvl1;
    QComboBox* cbbUserID;
    QLineEdit* edtPassword;
    QWidget* pnlBtnBar;
    QPushButton* btnSet;
    QPushButton* btnLogin;
};
