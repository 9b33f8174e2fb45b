#pragma once

#include <QApplication>

// The application object. Its notify() is the one guard around every entry from the event
// loop (clicks, keys, timers, menus, close requests): an exception is shown in the default
// error box and the loop goes on; none ever crosses Qt's event loop.
class VantrelApplication : public QApplication
{
    Q_OBJECT
public:
    VantrelApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
