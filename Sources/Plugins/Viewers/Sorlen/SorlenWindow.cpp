// Window commands of the trace viewer: a half of the screen, the description panel, staying on top, and opening
// the folder that holds the stream's files.
#include "Sorlen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLineEdit>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QWindow>

#include <cstdlib>

#include "StayOnTop.h"

QRect CSorlen::Window_Half(const QRect& screen, eHalf half)
{
    const int left = screen.left();
    const int top = screen.top();
    const int width = screen.width();
    const int height = screen.height();
    switch (half)
    {
    case eHalfLeft:
        return QRect(left, top, width / 2, height);
    case eHalfRight:
        return QRect(left + width / 2, top, width / 2, height);
    case eHalfTop:
        return QRect(left, top, width, height / 2);
    default:
        return QRect(left, top + height / 2, width, height / 2);
    }
}

void CSorlen::SLT_WndAllign()
{
    QObject* button = sender();
    eHalf half = eHalfLeft;
    if (button == m_cUi.m_pBtn_WndLeft)
    {
        half = eHalfLeft;
    }
    else if (button == m_cUi.m_pBtn_WndRight)
    {
        half = eHalfRight;
    }
    else if (button == m_cUi.m_pBtn_WndTop)
    {
        half = eHalfTop;
    }
    else if (button == m_cUi.m_pBtn_WndBottom)
    {
        half = eHalfBottom;
    }
    else
    {
        return;
    }
    QScreen* screen = windowHandle() ? windowHandle()->screen() : nullptr;
    if (!screen)
    {
        screen = QGuiApplication::screenAt(geometry().center());
    }
    if (!screen)
    {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen)
    {
        return;
    }
    const QRect target = Window_Half(screen->geometry(), half);
    move(target.topLeft());
    resize(target.size());
    resizeEvent(nullptr);   // the rows follow the new height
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
    tab->setChecked(true);
    Select_Tab(tab);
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
    if (m_cTabs.empty() || m_cTabs.front()->isHidden())
    {
        return;     // a narrow window shows no tabs
    }
    bool anyChecked = false;
    for (QPushButton* tab : m_cTabs)
    {
        if (tab->isChecked())
        {
            tab->setChecked(false);
            anyChecked = true;
        }
    }
    if (anyChecked)
    {
        m_cUi.m_pStw_Controls->hide();
        return;
    }
    if (!m_pLastTab)
    {
        m_pLastTab = m_cUi.m_pTab_View;
    }
    m_pLastTab->setChecked(true);
    Select_Tab(m_pLastTab);
    m_cUi.m_pStw_Controls->show();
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
