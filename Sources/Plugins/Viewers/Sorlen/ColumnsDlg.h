// The trace viewer's column chooser: a pop-up of nine check boxes, one per column that can be hidden, in column
// order. The viewer reads and sets the boxes through Get_Box; they are the authority on those columns' visibility.
#pragma once

#include <QWidget>

#include <array>
#include <memory>

class QCheckBox;
class QCloseEvent;
class QKeyEvent;
class Ui_VColumnsDlg;

class CColumnsDlg : public QWidget
{
    Q_OBJECT

public:
    static constexpr int COLUMNS = 9;

    // Always a pop-up, whatever flags are given.
    CColumnsDlg(QWidget* parent, Qt::WindowFlags flags);
    ~CColumnsDlg() override;

    // Shows the pop-up at the global position (x, y) with the keyboard on its first box.
    void Show(int x, int y);

    // The box of column index (0-8), null for any other index.
    QCheckBox* Get_Box(int index) const;
    // The column a box stands for, -1 when the object is none of the nine.
    int Get_Index(const QObject* box) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    std::unique_ptr<Ui_VColumnsDlg>   m_pUi;
    std::array<QCheckBox*, COLUMNS>   m_pColumns{};
};
