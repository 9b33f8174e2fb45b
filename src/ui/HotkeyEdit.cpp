/*
 * Records a hotkey from key presses. A modifier key alone only previews its name; any other key,
 * with the Shift, Ctrl and Alt state, becomes the stored word; a key with no virtual code brings
 * back the stored value. Global hotkeys are suspended on focus-in and resumed on focus-out, on
 * hide and on destruction, and a flag pairs each suspend with exactly one resume.
 */
#include "HotkeyEdit.h"

#include "hotkeys/GlobalHotkeys.h"
#include "hotkeys/VirtualKeys.h"

#include <QKeyEvent>

namespace {

bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
        return true;
    default:
        return false;
    }
}

// Only the three modifiers a hotkey can hold; Meta and the others add nothing.
Qt::KeyboardModifiers modifierOfKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
        return Qt::ShiftModifier;
    case Qt::Key_Control:
        return Qt::ControlModifier;
    case Qt::Key_Alt:
        return Qt::AltModifier;
    default:
        return Qt::NoModifier;
    }
}

} // namespace

HotkeyEdit::HotkeyEdit(QWidget* parent) : QLineEdit(parent)
{
    // The text is only ever the combination: no typing, pasting, dropping or input method.
    setReadOnly(true);
    setAcceptDrops(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setFocusPolicy(Qt::StrongFocus);
    // The editors are narrow (65 pixels): "Ctrl+Alt+F12" must fit without the usual inner margin.
    setTextMargins(-1, 0, -1, 0);
    showValue();
}

HotkeyEdit::~HotkeyEdit()
{
    suspendGlobalHotkeys(false);
}

QString HotkeyEdit::noneText()
{
    return QStringLiteral("无");
}

void HotkeyEdit::setValue(quint16 value)
{
    // Compared before storing, so setting the same word again refreshes the text but emits no
    // valueChanged.
    const bool changed = m_value.word() != value;
    m_value = HotkeyValue(value);
    showValue();
    if (changed)
        emit valueChanged(value);
}

void HotkeyEdit::showValue()
{
    setText(m_value.isNone() ? noneText() : m_value.text());
    // The end, with the key, stays in sight; a long combination can be read in full here.
    setCursorPosition(text().size());
    setToolTip(m_value.text());
}

void HotkeyEdit::showModifiers(Qt::KeyboardModifiers modifiers)
{
    // With Meta alone or no modifier held, the stored combination comes back instead of an empty
    // preview.
    if (!(modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))) {
        showValue();
        return;
    }
    setText(HotkeyValue::modifiersText(modifiers & Qt::ShiftModifier, modifiers & Qt::ControlModifier,
                                       modifiers & Qt::AltModifier));
    setCursorPosition(text().size());
}

bool HotkeyEdit::event(QEvent* event)
{
    // Every key belongs to the editor while it has the focus, not to shortcuts of the window.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

void HotkeyEdit::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    event->accept();
    if (isModifierKey(key)) {
        // The pressed modifier is added by hand, in case the press event's modifiers leave out the
        // key being pressed; pressing Ctrl, then Shift, previews both.
        showModifiers(modifiers | modifierOfKey(key));
        return;
    }
    const bool shift = modifiers & Qt::ShiftModifier;
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool alt = modifiers & Qt::AltModifier;
    // With a modifier held, Backspace or Delete is not a clear: it goes on to the key lookup like
    // any other key.
    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && !shift && !ctrl && !alt) {
        setValue(0);
        return;
    }
    const quint8 code = VirtualKeys::fromQtKey(key, modifiers);
    // Zero means the key has no virtual code: nothing is stored, and the preview gives way to the
    // old value.
    if (code == 0) {
        showValue();
        return;
    }
    setValue(HotkeyValue::fromParts(code, shift, ctrl, alt).word());
}

void HotkeyEdit::keyReleaseEvent(QKeyEvent* event)
{
    event->accept();
    // The released modifier is taken out of the preview; releasing the last one shows the stored
    // value again.
    if (isModifierKey(event->key()))
        showModifiers(event->modifiers() & ~modifierOfKey(event->key()));
}

void HotkeyEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    suspendGlobalHotkeys(true);
}

void HotkeyEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    suspendGlobalHotkeys(false);
    showValue();
}

void HotkeyEdit::hideEvent(QHideEvent* event)
{
    QLineEdit::hideEvent(event);
    suspendGlobalHotkeys(false);
}

void HotkeyEdit::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
}

void HotkeyEdit::suspendGlobalHotkeys(bool suspend)
{
    // Repeated calls with the same state do nothing, so a hide followed by the destructor resumes
    // only once.
    if (suspend == m_suspending)
        return;
    m_suspending = suspend;
    if (suspend)
        GlobalHotkeys::suspendAll();
    else
        GlobalHotkeys::resumeAll();
}
