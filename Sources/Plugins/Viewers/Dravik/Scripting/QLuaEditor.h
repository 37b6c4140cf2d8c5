// The text widget of the script editor: a plain-text editor whose Tab and Shift+Tab work in spaces.
#pragma once

#include <QTextEdit>

#include <cstdint>

class QLuaEditor : public QTextEdit
{
    Q_OBJECT

public:
    explicit QLuaEditor(QWidget* parent = nullptr);

protected:
    // Tab types indent-width spaces; Shift+Tab removes up to indent-width characters before the cursor.
    void keyPressEvent(QKeyEvent* event) override;

private:
    int32_t m_iIndent = 4;
};
