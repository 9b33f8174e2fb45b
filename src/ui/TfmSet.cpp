#include "TfmSet.h"

#include "FormLook.h"
#include "HotkeyEdit.h"
#include "common/AppError.h"
#include "common/HotkeySlots.h"
#include "common/IntegerText.h"
#include "shell/ErrorGuard.h"
#include "shell/IniOptUnit.h"
#include "shell/Notify.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

namespace {

qint32 integerOf(const QLineEdit* edit)
{
    const std::optional<qint32> value = IntegerText::fromEditText(edit->text());
    if (!value)
        throw AppError(QStringLiteral("'%1' is not a valid integer value").arg(edit->text()));
    return *value;
}

QLabel* makeLabel(QWidget* page, const char* name, const QString& caption, QRect place)
{
    auto* label = new QLabel(caption, page);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(place);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

template <typename Editor> Editor* makeEditor(QWidget* page, const char* name, QRect place)
{
    auto* editor = new Editor(page);
    editor->setObjectName(QLatin1String(name));
    editor->setGeometry(place);
    return editor;
}

} // namespace

TfmSet::TfmSet(TIniOpt& opt, QWidget* parent) : FormDialog(parent), m_opt(opt)
{
    setObjectName(QStringLiteral("fmSet"));
    setWindowTitle(QStringLiteral("参数设置"));
    // A dialog border: title and close box only (CustomizeWindowHint makes X11 window managers
    // honour that), and no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(389, 208);

    FormLook::fillBackground(this);

    m_pgc1 = new QTabWidget(this);
    m_pgc1->setObjectName(QStringLiteral("pgc1"));
    m_pgc1->setGeometry(6, 8, 377, 145);

    m_ts1 = new QWidget;
    m_ts1->setObjectName(QStringLiteral("ts1"));
    m_pgc1->addTab(m_ts1, QStringLiteral("基本设置"));
    m_ts2 = new QWidget;
    m_ts2->setObjectName(QStringLiteral("ts2"));
    m_pgc1->addTab(m_ts2, QStringLiteral("快捷键设置"));

    // Labels sit left of their editors and end just before them.
    makeLabel(m_ts1, "lbl2", QStringLiteral("评价器设备地址"), QRect(16, 20, 112, 21));
    makeLabel(m_ts1, "lbl1", QStringLiteral("通讯服务器IP"), QRect(16, 52, 112, 21));
    makeLabel(m_ts1, "lbl3", QStringLiteral("通讯服务器端口"), QRect(16, 84, 112, 21));
    m_edtDevID = makeEditor<QLineEdit>(m_ts1, "edtDevID", QRect(136, 20, 57, 21));
    m_edtServerIP = makeEditor<QLineEdit>(m_ts1, "edtServerIP", QRect(136, 52, 121, 21));
    m_edtServerPort = makeEditor<QLineEdit>(m_ts1, "edtServerPort", QRect(136, 84, 57, 21));

    using HotkeySlots::slot;
    makeLabel(m_ts2, "lbl4", slot(HotkeySlots::Welcome).caption, QRect(8, 24, 64, 19));
    makeLabel(m_ts2, "lbl5", slot(HotkeySlots::Appraise).caption, QRect(160, 24, 64, 19));
    makeLabel(m_ts2, "lbl6", slot(HotkeySlots::Notice).caption, QRect(8, 72, 64, 19));
    makeLabel(m_ts2, "lbl7", slot(HotkeySlots::Pause).caption, QRect(160, 72, 64, 19));
    m_hkWelcome = makeEditor<HotkeyEdit>(m_ts2, "hkWelcome", QRect(80, 24, 65, 19));
    m_hkAppInvite = makeEditor<HotkeyEdit>(m_ts2, "hkAppInvite", QRect(232, 24, 65, 19));
    m_hkNotice = makeEditor<HotkeyEdit>(m_ts2, "hkNotice", QRect(80, 72, 65, 19));
    m_hkPause = makeEditor<HotkeyEdit>(m_ts2, "hkPause", QRect(232, 72, 65, 19));

    m_btnSave = new QPushButton(QStringLiteral("保存"), this);
    m_btnSave->setObjectName(QStringLiteral("btnSave"));
    m_btnSave->setGeometry(157, 168, 75, 25);
    m_btnSave->setAutoDefault(false);
    connect(m_btnSave, &QPushButton::clicked, this, [this] { Guarded([this] { btnSaveClick(); }); });

    m_pgc1->setCurrentIndex(0);

    m_edtDevID->setText(QString::number(m_opt.DevID));
    m_edtServerIP->setText(m_opt.ServerIP);
    m_edtServerPort->setText(QString::number(m_opt.ServerPort));
    // A hotkey is a 16-bit word; anything above it in a hand-edited file is not part of it.
    m_hkAppInvite->setValue(quint16(m_opt.AppraiseKey));
    m_hkWelcome->setValue(quint16(m_opt.WelcomeKey));
    m_hkPause->setValue(quint16(m_opt.PauseKey));
    m_hkNotice->setValue(quint16(m_opt.NoticeKey));
}

void TfmSet::btnSaveClick()
{
    // Each field takes effect as it is read, in the dialog's order: a bad port stops the save with
    // the new device address and server already in memory for the next login, and nothing on
    // disk.
    m_opt.DevID = integerOf(m_edtDevID);
    m_opt.ServerIP = m_edtServerIP->text();
    m_opt.ServerPort = integerOf(m_edtServerPort);
    m_opt.AppraiseKey = m_hkAppInvite->value();
    m_opt.WelcomeKey = m_hkWelcome->value();
    m_opt.NoticeKey = m_hkNotice->value();
    m_opt.PauseKey = m_hkPause->value();
    // A save that did not reach the disk must not be announced as done; the dialog stays open.
    const QString path = ConfigFilePath();
    if (!m_opt.SaveToFile(path))
        throw AppError(QStringLiteral("系统参数保存失败，无法写入 %1").arg(path));

    ShowMessageBox(QStringLiteral("系统参数保存成功!重启软件后生效。"), MB_ICONINFORMATION);
    accept();
}

void TfmSet::showEvent(QShowEvent* event)
{
    // The look of the original: SimSun at 9 points where present, else the installed CJK face. Set
    // when the dialog is first shown: at start only the login dialog's faces are needed.
    if (!m_faceSet) {
        setFont(FormLook::cjkFont(FormLook::CjkFace::Sans, 12));
        m_faceSet = true;
    }
    // Centred on the desktop at every showing, whoever the parent is.
    FormLook::centreOnScreen(this);
    FormDialog::showEvent(event);
}
