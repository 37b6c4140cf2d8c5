/*
 * Builds the column chooser pop-up from its generated form and maps its nine check boxes to column
 * indexes both ways; Escape closes it.
 */
#include "ColumnsDlg.h"
#include "ScreenFit.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "ui_ColumnsDlg.h"

CColumnsDlg::CColumnsDlg(QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, (flags & ~Qt::WindowType_Mask) | Qt::Popup)
    , m_pUi(new Ui_VColumnsDlg())
{
    m_pUi->setupUi(this);
    CScreenFit::Install(this);
    setAttribute(Qt::WA_NativeWindow);
    // A box's position in this array is its column index for Get_Box and Get_Index, so this order
    // decides which box stands for which column.
    m_pColumns = {m_pUi->m_pCbx_Column0, m_pUi->m_pCbx_Column1, m_pUi->m_pCbx_Column2,
                  m_pUi->m_pCbx_Column3, m_pUi->m_pCbx_Column4, m_pUi->m_pCbx_Column5,
                  m_pUi->m_pCbx_Column6, m_pUi->m_pCbx_Column7, m_pUi->m_pCbx_Column8};
}

CColumnsDlg::~CColumnsDlg() = default;

void CColumnsDlg::Show(int x, int y)
{
    move(x, y);
    m_pColumns[0]->setFocus(Qt::OtherFocusReason);
    show();
}

QCheckBox* CColumnsDlg::Get_Box(int index) const
{
    return index >= 0 && index < COLUMNS ? m_pColumns[static_cast<size_t>(index)] : nullptr;
}

int CColumnsDlg::Get_Index(const QObject* box) const
{
    for (int i = 0; i < COLUMNS; ++i)
    {
        // A null object never matches and gives -1.
        if (box && m_pColumns[static_cast<size_t>(i)] == box)
        {
            return i;
        }
    }
    return -1;
}

void CColumnsDlg::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
}

void CColumnsDlg::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
    {
        close();
    }
    // The key still reaches QWidget after Escape has closed the pop-up.
    QWidget::keyReleaseEvent(event);
}
