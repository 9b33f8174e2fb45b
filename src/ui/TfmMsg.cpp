#include "TfmMsg.h"

#include "FormLook.h"

#include "common/NoticeText.h"
#include "shell/Notify.h"

#include <QAction>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QStyleOptionHeader>
#include <QTableWidget>

namespace {

const char* const kTagProperty = "tag";

bool isEnterKey(const QKeyEvent* key)
{
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// QHeaderView sizes every section for its caption in bold, the look of a highlighted section.
// These are never highlighted; measured in bold, they loaded the bold CJK face (some 2.6 MiB of
// its tables) for two captions at start, while the form is not even shown.
class PlainHeaderView : public QHeaderView
{
public:
    using QHeaderView::QHeaderView;

protected:
    QSize sectionSizeFromContents(int logicalIndex) const override
    {
        QStyleOptionHeader option;
        initStyleOption(&option);
        option.section = logicalIndex;
        option.text = model() ? model()->headerData(logicalIndex, orientation()).toString() : QString();
        option.fontMetrics = fontMetrics();
        return style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), this);
    }
};

} // namespace

TfmMsg::TfmMsg(QWidget* parent) : FormDialog(parent)
{
    setObjectName(QStringLiteral("fmMsg"));
    setWindowTitle(QStringLiteral("消息通知"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(384, 306);
    FormLook::fillBackground(this);

    mmoMsg = new QPlainTextEdit(this);
    mmoMsg->setObjectName(QStringLiteral("mmoMsg"));
    mmoMsg->setGeometry(8, 8, 369, 41);
    mmoMsg->setTabChangesFocus(true);
    mmoMsg->installEventFilter(this);

    const struct
    {
        QRadioButton** button;
        const char* name;
        QString caption;
        int left;
        int tag;
    } radios[] = {
        {&rbDiapVoice, "rbDiapVoice", QStringLiteral("显示+语音"), 8, 2},
        {&rbVoice, "rbVoice", QStringLiteral("语音播报"), 128, 1},
        {&rbDisp, "rbDisp", QStringLiteral("显示"), 248, 0},
    };
    for (const auto& r : radios) {
        auto* button = new QRadioButton(r.caption, this);
        button->setObjectName(QLatin1String(r.name));
        button->setGeometry(r.left, 56, 113, 17);
        button->setProperty(kTagProperty, r.tag);
        *r.button = button;
    }
    rbDiapVoice->setChecked(true);

    lvMsg = new QTableWidget(0, 2, this);
    lvMsg->setObjectName(QStringLiteral("lvMsg"));
    lvMsg->setHorizontalHeader(new PlainHeaderView(Qt::Horizontal, lvMsg));
    lvMsg->horizontalHeader()->setSectionsClickable(true); // as the table's own header is
    lvMsg->setGeometry(8, 80, 369, 217);
    lvMsg->setHorizontalHeaderLabels({QStringLiteral("消息内容"), QStringLiteral("播报方式")});
    lvMsg->setColumnWidth(0, 260);
    lvMsg->setColumnWidth(1, 90);
    lvMsg->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lvMsg->horizontalHeader()->setHighlightSections(false);
    lvMsg->verticalHeader()->setVisible(false);
    lvMsg->verticalHeader()->setDefaultSectionSize(20);
    lvMsg->setShowGrid(true);
    lvMsg->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvMsg->setSelectionMode(QAbstractItemView::SingleSelection);
    lvMsg->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvMsg->setWordWrap(false);
    lvMsg->setContextMenuPolicy(Qt::CustomContextMenu);
    lvMsg->installEventFilter(this);

    pmFun = new QMenu(this);
    pmFun->setObjectName(QStringLiteral("pmFun"));
    N1 = pmFun->addAction(QStringLiteral("删除"));
    N1->setObjectName(QStringLiteral("N1"));
    connect(N1, &QAction::triggered, this, [this] { N1Click(); });
    connect(lvMsg, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmFun->popup(lvMsg->viewport()->mapToGlobal(pos)); });
    connect(lvMsg, &QAbstractItemView::doubleClicked, this, [this] { lvMsgDblClick(); });

    // The three radio buttons stay together in the chain, so that Shift+Tab from any of them
    // goes back to the memo, not on to the list.
    setTabOrder(mmoMsg, rbDiapVoice);
    setTabOrder(rbDiapVoice, rbVoice);
    setTabOrder(rbVoice, rbDisp);
    setTabOrder(rbDisp, lvMsg);
}

qint32 TfmMsg::BroadcastMode() const
{
    qint32 mode = 2;
    for (const QRadioButton* button : {rbVoice, rbDisp, rbDiapVoice}) {
        if (button->isChecked())
            mode = button->property(kTagProperty).toInt();
    }
    return mode;
}

QString TfmMsg::NoticeText() const
{
    return mmoMsg->toPlainText();
}

void TfmMsg::setVisible(bool visible)
{
    if (visible && !isVisible()) {
        // The Song face is loaded only when the dialog is first shown: at start only the login
        // dialog's faces are needed.
        if (!m_songFaceSet) {
            const QFont song = FormLook::cjkFont(FormLook::CjkFace::Serif, 13);
            mmoMsg->setFont(song);
            lvMsg->setFont(song);
            m_songFaceSet = true;
        }
        // Centred on the desktop, not over the panel that opens it.
        FormLook::centreOnScreen(this);
    }
    FormDialog::setVisible(visible);
}

void TfmMsg::showEvent(QShowEvent* event)
{
    FormDialog::showEvent(event);
    m_preeditActive = false;
    mmoMsg->clear();
    mmoMsg->setFocus(Qt::OtherFocusReason);
}

bool TfmMsg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mmoMsg) {
        if (event->type() == QEvent::InputMethod) {
            const auto* im = static_cast<QInputMethodEvent*>(event);
            m_preeditActive = !im->preeditString().isEmpty();
        } else if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (isEnterKey(key)) {
                // The memo never takes a line break. Some input methods pass the Enter that ends a
                // composition on as a key press; that one confirms the composition, it is no send.
                if (!m_preeditActive)
                    mmoMsgKeyPressEnter();
                return true;
            }
        }
    } else if (watched == lvMsg && event->type() == QEvent::KeyPress) {
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
            removeSelectedRow();
            return true;
        }
    }
    return FormDialog::eventFilter(watched, event);
}

void TfmMsg::mmoMsgKeyPressEnter()
{
    if (!NoticeText::fits(mmoMsg->toPlainText())) {
        ShowTip(NoticeText::TooLong);
        return;
    }
    AcceptNotice();
}

void TfmMsg::lvMsgDblClick()
{
    const int row = selectedRow();
    if (row < 0)
        return;
    mmoMsg->setPlainText(lvMsg->item(row, 0)->text());
    AcceptNotice();
}

void TfmMsg::N1Click()
{
    removeSelectedRow();
}

void TfmMsg::AcceptNotice()
{
    const QString text = mmoMsg->toPlainText();
    bool known = false;
    for (int row = 0; row < lvMsg->rowCount() && !known; ++row)
        known = lvMsg->item(row, 0)->text() == text;
    if (!known) {
        const int row = lvMsg->rowCount();
        lvMsg->insertRow(row);
        lvMsg->setItem(row, 0, new QTableWidgetItem(text));
        lvMsg->setItem(row, 1, new QTableWidgetItem(checkedRadioCaption()));
    }
    accept();
}

int TfmMsg::selectedRow() const
{
    const QList<QTableWidgetItem*> items = lvMsg->selectedItems();
    return items.isEmpty() ? -1 : items.first()->row();
}

void TfmMsg::removeSelectedRow()
{
    const int row = selectedRow();
    if (row < 0)
        return;
    lvMsg->removeRow(row);
    // Nothing is selected afterwards, so a second Delete does not take the next row with it.
    lvMsg->clearSelection();
}

QString TfmMsg::checkedRadioCaption() const
{
    for (const QRadioButton* button : {rbDisp, rbVoice, rbDiapVoice}) {
        if (button->isChecked())
            return button->text();
    }
    return {};
}
