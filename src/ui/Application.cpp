#include "Application.h"
#include <QApplication>
int RunVantrel(int argc, char** argv)
{
    QApplication app(argc, argv);
    return 0;
}
