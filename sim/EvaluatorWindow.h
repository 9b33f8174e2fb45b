#pragma once

#include "DeviceService.h"

#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

// What the customer sees on one evaluator device: the greeting, the rating prompt with its
// four buttons and countdown, the pause sign, the notice line and who is serving.
class EvaluatorWindow : public QWidget
{
    Q_OBJECT
public:
    EvaluatorWindow(DeviceService& service, int32_t dev, QWidget* parent = nullptr);

    // On the GUI thread, with the state after a change.
    void apply(const DeviceState& state, const std::string& what);

private:
    void rate(int rating);
    void tick();
    void showScreen(QWidget* page);

    DeviceService& m_service;
    int32_t m_dev;
    QLabel* m_title = nullptr;
    QLabel* m_staff = nullptr;
    QStackedWidget* m_pages = nullptr;
    QWidget* m_idlePage = nullptr;
    QWidget* m_welcomePage = nullptr;
    QWidget* m_ratingPage = nullptr;
    QWidget* m_pausedPage = nullptr;
    QWidget* m_thanksPage = nullptr;
    QLabel* m_countdown = nullptr;
    QLabel* m_thanksText = nullptr;
    QWidget* m_noticeBar = nullptr;
    QLabel* m_notice = nullptr;
    QTimer m_countdownTimer;
    QTimer m_thanksTimer;
    int m_remaining = 0;
};
