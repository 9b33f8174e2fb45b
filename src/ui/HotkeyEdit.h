#pragma once

#include "hotkeys/HotkeyValue.h"

#include <QLineEdit>

// The hotkey editor: takes one combination of a key with any of Shift, Ctrl and Alt (or none)
// and shows it in words. Backspace or Delete alone clears it. While it has the focus the
// program's own global hotkeys are given back to the system, so pressing one records it here
// instead of firing it.
class HotkeyEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit HotkeyEdit(QWidget* parent = nullptr);
    ~HotkeyEdit() override;

    quint16 value() const { return m_value.word(); }
    void setValue(quint16 value);

    // What an empty editor shows.
    static QString noneText();

signals:
    void valueChanged(quint16 value);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void showValue();
    void showModifiers(Qt::KeyboardModifiers modifiers);
    void suspendGlobalHotkeys(bool suspend);

    HotkeyValue m_value;
    bool m_suspending = false;
};
