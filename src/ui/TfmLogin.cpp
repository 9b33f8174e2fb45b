/*
 * The login dialog: it places its widgets at fixed coordinates, shows pictures rendered for the
 * window's pixel ratio, and fills an editable combo with the names kept in Local.dat. A login runs
 * the staffLogin callback. Success stores the name and accepts the dialog, and any failure shows
 * an error box. Two event filters steer the Enter key: in the name field it moves focus to the
 * password, and in the password field it starts the login. A running flag and a scope guard keep
 * one login at a time and put the cursor and button back on every exit.
 */
#include "TfmLogin.h"

#include "FormLook.h"
#include "Pictures.h"
#include "common/AppError.h"
#include "common/DelimitedText.h"
#include "session/LoginTexts.h"
#include "shell/ErrorGuard.h"
#include "shell/IniFile.h"
#include "shell/IniOptUnit.h"
#include "shell/Notify.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>

namespace {

// Local.dat keeps the remembered names under this section, in the LoginID key, as one delimited
// string.
const QString kLocalSection = QStringLiteral("Local");
// The dialog's pictures and where they lie.
const QRect kBannerPlace(0, -8, 401, 105);
// pictures() reports these sizes too, so a prerendered picture only matches if the labels keep
// exactly these sizes.
const QRect kUserPlace(79, 112, 33, 33);
const QRect kPasswordPlace(79, 152, 33, 33);
const QString kBanner = QStringLiteral("login_banner.svg");
const QString kUser = QStringLiteral("login_user.svg");
const QString kPassword = QStringLiteral("login_psw.svg");
const QString kLoginIdKey = QStringLiteral("LoginID");

QString localDatPath()
{
    return WorkingDirFile(QStringLiteral("Local.dat"));
}

// Every character of the password is shown as "#".
class HashMaskStyle : public QProxyStyle
{
public:
    // Only the password-character hint changes; every other hint goes to the base style.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '#';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Only a key press of Return or keypad Enter counts; key releases and all other events give false.
bool isEnterKey(const QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

} // namespace

TfmLogin::TfmLogin(std::function<bool(const QString& name, const QString& password)> staffLogin,
                   std::function<void()> showSettings, QWidget* parent)
    : FormDialog(parent), m_staffLogin(std::move(staffLogin)), m_showSettings(std::move(showSettings))
{
    setObjectName(QStringLiteral("fmLogin"));
    setWindowTitle(QStringLiteral("用户登录"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(400, 257);
    FormLook::fillBackground(this);

    imgLogin = new QLabel(this);
    imgLogin->setObjectName(QStringLiteral("imgLogin"));
    imgLogin->setGeometry(kBannerPlace);
    imgLogin->setScaledContents(true);

    bvl1 = new QFrame(this);
    bvl1->setObjectName(QStringLiteral("bvl1"));
    bvl1->setGeometry(0, 96, 401, 128);
    bvl1->setStyleSheet(QStringLiteral("QFrame#bvl1 { border: none; border-bottom: 1px solid #D3DCE6; "
                                       "background: transparent; }"));
    // The frame only draws its bottom border line, and it never takes the clicks in the area it
    // covers.
    bvl1->setAttribute(Qt::WA_TransparentForMouseEvents);

    imgUser = new QLabel(this);
    imgUser->setObjectName(QStringLiteral("imgUser"));
    imgUser->setGeometry(kUserPlace);
    imgPsw = new QLabel(this);
    imgPsw->setObjectName(QStringLiteral("imgPsw"));
    imgPsw->setGeometry(kPasswordPlace);

    cbbUserID = new QComboBox(this);
    cbbUserID->setObjectName(QStringLiteral("cbbUserID"));
    cbbUserID->setGeometry(126, 117, 195, 24);
    cbbUserID->setEditable(true);
    // The list only ever holds names that logged in; Enter must not add what was typed.
    cbbUserID->setInsertPolicy(QComboBox::NoInsert);
    cbbUserID->setToolTip(QStringLiteral("登录账号"));
    cbbUserID->lineEdit()->setPlaceholderText(QStringLiteral("登录账号"));
    // An editable combo sends keys to its line edit, so both get the filter, and eventFilter
    // checks both.
    cbbUserID->lineEdit()->installEventFilter(this);
    cbbUserID->installEventFilter(this);

    edtPassword = new QLineEdit(this);
    edtPassword->setObjectName(QStringLiteral("edtPassword"));
    edtPassword->setGeometry(126, 156, 195, 24);
    edtPassword->setToolTip(QStringLiteral("登录密码"));
    edtPassword->setPlaceholderText(QStringLiteral("登录密码"));
    edtPassword->setEchoMode(QLineEdit::Password);
    auto* maskStyle = new HashMaskStyle;
    // The edit keeps the style only through a guarded pointer; the style goes with the edit.
    maskStyle->setParent(edtPassword);
    edtPassword->setStyle(maskStyle);
    // The filter lets Enter in the password field start the login directly.
    edtPassword->installEventFilter(this);

    pnlBtnBar = new QWidget(this);
    pnlBtnBar->setObjectName(QStringLiteral("pnlBtnBar"));
    pnlBtnBar->setGeometry(0, 224, 401, 33);
    FormLook::fillBackground(pnlBtnBar, QColor(0xF2, 0xF5, 0xF8));

    btnSet = new QPushButton(QStringLiteral("设置"), pnlBtnBar);
    btnSet->setObjectName(QStringLiteral("btnSet"));
    btnSet->setGeometry(19, 4, 75, 25);
    btnLogin = new QPushButton(QStringLiteral("登录"), pnlBtnBar);
    btnLogin->setObjectName(QStringLiteral("btnLogin"));
    btnLogin->setGeometry(305, 4, 75, 25);
    // Enter belongs to the two fields (next field, log in), never to a default button.
    for (QPushButton* button : {btnSet, btnLogin}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(btnSet, &QPushButton::clicked, this, [this] { btnSetClick(); });
    connect(btnLogin, &QPushButton::clicked, this, [this] { btnLoginClick(); });

    setTabOrder(cbbUserID, edtPassword);
    setTabOrder(edtPassword, btnLogin);
    setTabOrder(btnLogin, btnSet);
    cbbUserID->setFocus(Qt::OtherFocusReason);

    // This renders at the ratio known before the dialog is shown; showEvent renders again only if
    // the ratio differs by then.
    updatePictures();
    loadRememberedNames();
}

// The names and sizes match what updatePictures asks Pictures::pixmap for, so renders made ahead
// are the ones taken.
std::vector<Pictures::Picture> TfmLogin::pictures()
{
    return {{kBanner, kBannerPlace.size()}, {kUser, kUserPlace.size()}, {kPassword, kPasswordPlace.size()}};
}

void TfmLogin::setVisible(bool visible)
{
    // The dialog is centred only when it goes from hidden to shown, so a repeated show does not
    // move it.
    if (visible && !isVisible())
        FormLook::centreOnScreen(this);
    FormDialog::setVisible(visible);
}

void TfmLogin::showEvent(QShowEvent* event)
{
    FormDialog::showEvent(event);
    // The screen, and with it the scale, is only certain once the window is on it.
    updatePictures();
}

void TfmLogin::updatePictures()
{
    const qreal dpr = devicePixelRatioF();
    // m_picturesDpr starts at 0, so the first call always renders. After that, only a ratio change
    // renders again: going from 1.0 to 2.0 gives each 33×33 label a 66×66-pixel pixmap.
    if (dpr == m_picturesDpr)
        return;
    m_picturesDpr = dpr;
    imgLogin->setPixmap(Pictures::pixmap(kBanner, imgLogin->size(), dpr));
    imgUser->setPixmap(Pictures::pixmap(kUser, imgUser->size(), dpr));
    imgPsw->setPixmap(Pictures::pixmap(kPassword, imgPsw->size(), dpr));
}

bool TfmLogin::eventFilter(QObject* watched, QEvent* event)
{
    // Enter is consumed here, so the combo never acts on it and never inserts text.
    if ((watched == cbbUserID || watched == cbbUserID->lineEdit()) && isEnterKey(event)) {
        edtPassword->setFocus(Qt::TabFocusReason);
        return true;
    }
    if (watched == edtPassword && isEnterKey(event)) {
        btnLoginClick();
        return true;
    }
    return FormDialog::eventFilter(watched, event);
}

void TfmLogin::loadRememberedNames()
{
    const QString path = localDatPath();
    // With no file, the combo stays empty.
    if (!QFileInfo::exists(path))
        return;
    const IniFile ini(path);
    const QStringList names = DelimitedText::split(ini.readString(kLocalSection, kLoginIdKey, QString()));
    cbbUserID->addItems(names);
    // The names keep the file's order, and the first one is preselected.
    if (!names.isEmpty())
        cbbUserID->setCurrentIndex(0);
}

// The whole list is written back each time, in combo order. The match ignores case, so "ann" is
// taken as known when "Ann" is listed, and nothing is added. A new name goes to the end, so the
// preselected first name stays the same.
void TfmLogin::rememberLoginName(const QString& name)
{
    QStringList names;
    bool known = false;
    for (int i = 0; i < cbbUserID->count(); ++i) {
        names << cbbUserID->itemText(i);
        known = known || names.last().compare(name, Qt::CaseInsensitive) == 0;
    }
    if (!known) {
        cbbUserID->addItem(name);
        names << name;
    }
    IniFile ini(localDatPath());
    ini.writeString(kLocalSection, kLoginIdKey, DelimitedText::join(names));
    // Not being able to remember the name does not stop a login that has worked.
    ini.save();
}

void TfmLogin::btnSetClick()
{
    Guarded([this] {
        // With no settings callback, the click does nothing.
        if (m_showSettings)
            m_showSettings();
    });
}

void TfmLogin::btnLoginClick()
{
    // staffLogin may spin a nested event loop, so a second Enter or click could come back in here
    // while a login is still running.
    if (m_loginRunning)
        return;
    m_loginRunning = true;
    btnLogin->setEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    // The destructor re-enables the button and clears the flag on every exit: after accept, after
    // the error box closes, or on an early return.
    struct Restore
    {
        TfmLogin* form;
        bool cursorSet = true;
        void cursor()
        {
            // Restoring at most once keeps the override-cursor stack balanced when the catch block
            // restores early and the destructor runs afterwards.
            if (cursorSet)
                QGuiApplication::restoreOverrideCursor();
            cursorSet = false;
        }
        ~Restore()
        {
            cursor();
            form->btnLogin->setEnabled(true);
            form->m_loginRunning = false;
        }
    } restore{this};

    try {
        const QString name = cbbUserID->currentText();
        // An empty name fails before the callback is called.
        if (name.isEmpty())
            throw AppError(LoginTexts::EmptyName);
        // A false result becomes the Rejected error, and exceptions thrown by staffLogin itself
        // reach the same handler.
        if (!m_staffLogin(name, edtPassword->text()))
            throw AppError(LoginTexts::Rejected);
        // The name is stored only after the whole sequence has worked, and before the dialog
        // closes.
        rememberLoginName(name);
        accept();
    } catch (...) {
        // The error box gets the normal cursor; the button stays disabled until it is closed.
        restore.cursor();
        ShowError(ExceptionMessage(std::current_exception()));
    }
}
