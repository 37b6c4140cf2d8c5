// Window commands of the trace viewer: a half of the screen, the description panel, staying on top, and opening
// the folder that holds the stream's files.
#include "Sorlen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include <cstdlib>

#include "ViewerWindow.h"

void CSorlen::SLT_WndAllign()
{
    QObject* button = sender();
    const QObject* const buttons[] = {m_cUi.m_pBtn_WndLeft, m_cUi.m_pBtn_WndRight, m_cUi.m_pBtn_WndTop,
                                      m_cUi.m_pBtn_WndBottom};
    for (int half = ViewerWindow::eHalfLeft; half <= ViewerWindow::eHalfBottom; ++half)
    {
        if (button == buttons[half])
        {
            ViewerWindow::Move_To_Half(this, static_cast<ViewerWindow::eHalf>(half));
            resizeEvent(nullptr);   // the rows follow the new height
            return;
        }
    }
}

void CSorlen::SLT_Traces_Description()
{
    m_cUi.m_pWidget_1100->setVisible(m_cUi.m_pCbx_Description->isChecked());
}

void CSorlen::SLT_Traces_OnTop()
{
    ViewerWindow::Set_Stay_On_Top(this, m_cUi.m_pCbx_OnTop->isChecked());
}

// The folder, never a file, and the path stays a path: a folder given by the reader is opened as it is, otherwise
// the folder holding the path. A URL made from the local file keeps "#" and "?" in names as part of the path.
QUrl CSorlen::Folder_Url(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    return QUrl::fromLocalFile(folder);
}

void CSorlen::SLT_Open_Folder()
{
    if (!m_iReader)
    {
        return;
    }
    const char* path = nullptr;
    if (m_iReader->Get_Path(&path) != Tz::eOk || !path)
    {
        return;
    }
    const QString text = QString::fromUtf8(path);
    free(const_cast<char*>(path));
    QDesktopServices::openUrl(Folder_Url(text));
}

// ---------------------------------------------------------------------------------------------------------------
// Tab and cycling commands of the keyboard

void CSorlen::Open_Tab(QPushButton* tab, QLineEdit* field)
{
    m_cTabs.Open(tab);
    field->setFocus(Qt::OtherFocusReason);
}

void CSorlen::SLT_SC_Find()
{
    Open_Tab(m_cUi.m_pTab_Search, m_cUi.m_pLed_Search_Predicate);
}

void CSorlen::SLT_SC_Filter()
{
    Open_Tab(m_cUi.m_pTab_Filtering, m_cUi.m_pLed_Filtering_Predicate);
}

void CSorlen::SLT_SC_Navigation_Panel()
{
    m_cTabs.Toggle_Panel(m_cUi.m_pTab_View);
}

void CSorlen::SLT_SC_Next_Color_Scheme()
{
    QComboBox* schemes = m_cUi.m_pCbx_Colors_Schemes;
    if (schemes->count() < 2)
    {
        return;
    }
    // The last entry opens the scheme editor: the cycle runs over the schemes only.
    int next = schemes->currentIndex() < 0 ? 0 : schemes->currentIndex() + 1;
    if (next >= schemes->count() - 1)
    {
        next = 0;
    }
    schemes->setCurrentIndex(next);
}

void CSorlen::SLT_SC_Next_Time_Format()
{
    QComboBox* formats = m_cUi.m_pCbx_Time_Format;
    if (formats->count() == 0)
    {
        return;
    }
    int next = formats->currentIndex() < 0 ? 0 : formats->currentIndex() + 1;
    if (next >= formats->count())
    {
        next = 0;
    }
    formats->setCurrentIndex(next);
}
