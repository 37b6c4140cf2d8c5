// The trace viewer's side of colour schemes: its scheme box, the next-scheme command and the scheme window's close.
#include "Sorlen.h"

#include <QSignalBlocker>

#include <cstring>
#include <string>

#include "ColorsDlg.h"

void CSorlen::Create_Color_Schemes(const Tz::stStreamInfo& info)
{
    // The stream key: schemes are remembered per process and stream name.
    std::string key(info.pProcessName, strnlen(info.pProcessName, sizeof(info.pProcessName)));
    key += '-';
    key.append(info.pStreamName, strnlen(info.pStreamName, sizeof(info.pStreamName)));
    m_pColors = new CColorsDlg(m_pNode, key.c_str(), this, Qt::Window);
    m_pColors->Set_Time_Offset(m_qwStreamTime);
    connect(m_pColors, &CColorsDlg::OnClose, this, &CSorlen::SLT_Color_Close);
    connect(m_cUi.m_pCbx_Colors_Schemes, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &CSorlen::SLT_Traces_Colors);
}

void CSorlen::Update_Color_Schemes_List()
{
    QComboBox* box = m_cUi.m_pCbx_Colors_Schemes;
    const QSignalBlocker blocker(box);
    box->clear();
    if (!m_pColors)
    {
        return;
    }
    for (int i = 0; i < m_pColors->Get_Count(); ++i)
    {
        box->addItem(m_pColors->Get_Text(i));
    }
    box->addItem(tr("<edit schemes>"));
    box->setCurrentIndex(static_cast<int>(m_pColors->Get_Current_Index()));
}

void CSorlen::SLT_Traces_Colors(int index)
{
    QComboBox* box = m_cUi.m_pCbx_Colors_Schemes;
    if (!m_pColors || index < 0)
    {
        return;
    }
    if (index + 1 >= box->count())
    {
        m_pColors->Show();
        return;
    }
    QStringList shown;
    for (int i = 0; i + 1 < box->count(); ++i)
    {
        shown << box->itemText(i);
    }
    m_pColors->Select(index, shown);
    // After a refused choice, or when another viewer changed the stored list, the box shows the scheme in force
    // from the list as it is stored now.
    Update_Color_Schemes_List();
    Update_Traces(1);
}

void CSorlen::SLT_Color_Close(int result)
{
    // Also without Ok: the window has gone back to the stored schemes, and so does the box.
    Update_Color_Schemes_List();
    if (result)
    {
        Update_Traces(1);
    }
}
