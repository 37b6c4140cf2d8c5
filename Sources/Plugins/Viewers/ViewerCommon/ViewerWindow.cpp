#include "ViewerWindow.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QWidget>
#include <QWindow>

namespace ViewerWindow
{
void Set_Stay_On_Top(QWidget* window, bool on)
{
    if (!window)
    {
        return;
    }
    Qt::WindowFlags flags = window->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    if (QWindow* handle = window->windowHandle())
    {
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    }
    else
    {
        window->setWindowFlags(flags);  // no native window yet: nothing to rebuild
    }
    window->show();
}

QRect Half(const QRect& screen, eHalf half)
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

void Move_To_Half(QWidget* window, eHalf half)
{
    QScreen* screen = window->windowHandle() ? window->windowHandle()->screen() : nullptr;
    if (!screen)
    {
        screen = QGuiApplication::screenAt(window->geometry().center());
    }
    if (!screen)
    {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen)
    {
        return;
    }
    const QRect target = Half(screen->geometry(), half);
    window->move(target.topLeft());
    window->resize(target.size());
}
} // namespace ViewerWindow

void CViewerTabs::Set(const QVector<QPushButton*>& tabs, QStackedWidget* pages)
{
    m_cTabs = tabs;
    m_pPages = pages;
    m_pLast = nullptr;
    for (QPushButton* tab : m_cTabs)
    {
        tab->setChecked(false);
    }
    m_pPages->hide();
}

void CViewerTabs::Select(QPushButton* button)
{
    if (!button)
    {
        return;
    }
    if (!button->isChecked())
    {
        m_pPages->hide();
        return;
    }
    for (QPushButton* tab : m_cTabs)
    {
        if (tab != button)
        {
            tab->setChecked(false);
        }
    }
    m_pPages->show();
    m_pPages->setCurrentIndex(m_cTabs.indexOf(button));
    m_pLast = button;
}

void CViewerTabs::Open(QPushButton* button)
{
    button->setChecked(true);
    Select(button);
}

void CViewerTabs::Toggle_Panel(QPushButton* first)
{
    if (m_cTabs.isEmpty() || m_cTabs.first()->isHidden())
    {
        return;     // a narrow window shows no tabs
    }
    bool anyChecked = false;
    for (QPushButton* tab : m_cTabs)
    {
        anyChecked = anyChecked || tab->isChecked();
        tab->setChecked(false);
    }
    if (anyChecked)
    {
        m_pPages->hide();
        return;
    }
    Open(m_pLast ? m_pLast : first);
}

void CViewerTabs::Fit(bool narrow, QWidget* menu)
{
    if (m_cTabs.isEmpty())
    {
        return;
    }
    const bool shown = !m_cTabs.first()->isHidden();
    if (narrow && shown)
    {
        for (QPushButton* tab : m_cTabs)
        {
            tab->hide();
        }
        m_pPages->hide();
    }
    else if (!narrow && !shown)
    {
        menu->show();
        bool anyChecked = false;
        for (QPushButton* tab : m_cTabs)
        {
            tab->show();
            anyChecked = anyChecked || tab->isChecked();
        }
        if (anyChecked)
        {
            m_pPages->show();
        }
    }
}
