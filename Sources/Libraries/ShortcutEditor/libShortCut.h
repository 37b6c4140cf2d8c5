// Entry point of the shortcut editor and its key-capture field. Each binary that offers shortcut editing
// carries its own copy; nothing here is exported.
#pragma once

#include <QAction>
#include <QLineEdit>
#include <QList>

class QKeyEvent;
class QWidget;

// Runs the modal shortcut editor over the caller's actions. True only when the user pressed Ok after at least
// one assignment; then the edited shortcuts were written back into the actions at the same positions.
bool QShortCut_Exec(QList<QAction*>& actions, QWidget* parent);

// Line edit that records a key combination instead of text: typing never edits the field.
class QShortCutWidget : public QLineEdit
{
    Q_OBJECT

public:
    explicit QShortCutWidget(QWidget* parent = nullptr);
    ~QShortCutWidget() override;

signals:
    // Return was pressed: assign what the field holds.
    void SIG_Assign();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
