#pragma once

#include <QAbstractButton>

// A frameless button drawn from two pictures: normal and mouse-over.
class PictureButton : public QAbstractButton
{
    Q_OBJECT
public:
    PictureButton(const QString& objectName, const QString& normalPicture, const QString& hoverPicture,
                  QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString m_normal;
    QString m_hover;
    bool m_hovered = false;
};
