// The floor of the start-up and memory benchmarks: the least a Qt 6 program does to show a login
// dialog and a tray icon. It stays up until it is killed, as the terminal does.
#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("floor"));
    tray.show();

    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("用户登录"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("登录账号"), &dialog));
    layout->addWidget(new QLineEdit(&dialog));
    auto* password = new QLineEdit(&dialog);
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(password);
    layout->addWidget(new QPushButton(QStringLiteral("登录"), &dialog));
    dialog.resize(400, 300);
    dialog.show();
    return app.exec();
}
