#include "FormDialog.h"

#include <QKeyEvent>

void FormDialog::keyPressEvent(QKeyEvent* event)
{
    // Exactly the keys QDialog would reject on.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
