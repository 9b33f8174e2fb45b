#include "VantrelApplication.h"

#include "shell/ErrorGuard.h"
#include "shell/Notify.h"

VantrelApplication::VantrelApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // Not the display name: Qt would append it to every window caption.
    setApplicationName(kAppTitle);
    setQuitOnLastWindowClosed(false);
}

bool VantrelApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowDefaultErrorBox(std::current_exception());
        return false;
    }
}
