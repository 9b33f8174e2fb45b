#pragma once

#include "FormDialog.h"

class QMenu;
class QAction;
class QPlainTextEdit;
class QRadioButton;
class QTableWidget;

// The notice dialog: the staff member types a notice or picks one sent before, and chooses how
// the device broadcasts it. It only collects the choice; the notice action reads NoticeText() and
// BroadcastMode() after an OK result. Created once and reused, so the list of earlier notices
// lasts as long as the program runs.
class TfmMsg : public FormDialog
{
    Q_OBJECT

public:
    explicit TfmMsg(QWidget* parent = nullptr);

    // 0 display, 1 voice, 2 display and voice.
    qint32 BroadcastMode() const;
    QString NoticeText() const;

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void mmoMsgKeyPressEnter();
    void lvMsgDblClick();
    void N1Click();
    void AcceptNotice();
    int selectedRow() const;
    void removeSelectedRow();
    QString checkedRadioCaption() const;

    QPlainTextEdit* mmoMsg;
    QRadioButton* rbDiapVoice;
    QRadioButton* rbVoice;
    QRadioButton* rbDisp;
    QTableWidget* lvMsg;
    QMenu* pmFun;
    QAction* N1;
    // An input method is composing in the memo: an Enter then belongs to the composition.
    bool m_preeditActive = false;
    bool m_songFaceSet = false;
};
