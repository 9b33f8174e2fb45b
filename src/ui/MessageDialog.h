#pragma once

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

// The program's modal message box. Its text often comes from elsewhere (a server's fault with
// its stack trace, a device's reason, a staff record), so it is always plain text, wrapped also
// inside an overlong word, and the box never grows past the screen: what does not fit scrolls.
class MessageDialog : public QDialog
{
    Q_OBJECT
public:
    enum class Icon
    {
        None,
        Information,
        Critical
    };

    MessageDialog(Icon icon, const QString& caption, const QString& text, QWidget* parent = nullptr);

    QString text() const;
    // The largest the text area may grow on a screen with this available area.
    static QSize maxTextSize(const QRect& available);

private:
    void fitText(const QString& text);

    QPlainTextEdit* m_text;
    QPushButton* m_ok;
};
