// Window commands of the trace viewer: a half of the screen, the description panel, staying on top, and opening
// the folder that holds the stream's files.
#include "Sorlen.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QWindow>

#include <cstdlib>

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
    // Changing the flags hides the window: show it again.
    setWindowFlag(Qt::WindowStaysOnTopHint, m_cUi.m_pCbx_OnTop->isChecked());
    show();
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
