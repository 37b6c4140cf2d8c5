#include "ViewerWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QWidget>
#include <QWindow>

#include <algorithm>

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

namespace
{
// The panel's height bounds as the form gives them, kept beside the panel when first fitted.
const char* const FORM_MIN = "formMinimumHeight";
const char* const FORM_MAX = "formMaximumHeight";

// Only the open page counts for the panel's height: a stack is as tall as its tallest page, so a long description
// on the Info page would otherwise stretch every other page too. The form's bounds give way to what the open page
// needs at least (a description's lines), so that a page is never cut; other pages keep the form's bounds.
void Fit_Open_Page(QStackedWidget* pages)
{
    for (int i = 0; i < pages->count(); ++i)
    {
        QWidget*    page = pages->widget(i);
        QSizePolicy policy = page->sizePolicy();
        const QSizePolicy::Policy vertical =
            i == pages->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        if (policy.verticalPolicy() != vertical)
        {
            policy.setVerticalPolicy(vertical);
            page->setSizePolicy(policy);
        }
    }
    if (!pages->property(FORM_MIN).isValid())
    {
        pages->setProperty(FORM_MIN, pages->minimumHeight());
        pages->setProperty(FORM_MAX, pages->maximumHeight());
    }
    const QWidget* page = pages->currentWidget();
    const int needed = page ? page->minimumSizeHint().height() + 2 * pages->frameWidth() : 0;
    const int least = std::max(pages->property(FORM_MIN).toInt(), needed);
    const int most = std::max(pages->property(FORM_MAX).toInt(), needed);
    // In this order the bounds never cross on the way.
    if (least > pages->maximumHeight())
    {
        pages->setMaximumHeight(most);
        pages->setMinimumHeight(least);
    }
    else
    {
        pages->setMinimumHeight(least);
        pages->setMaximumHeight(most);
    }
}

// Fits the panel whenever its pages ask for a new layout (the open page's hints changed).
class CPanelFit final : public QObject
{
public:
    explicit CPanelFit(QStackedWidget* pages)
        : QObject(pages)
        , m_pPages(pages)
    {
        pages->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_pPages && event->type() == QEvent::LayoutRequest)
        {
            Fit_Open_Page(m_pPages);
        }
        return false;
    }

private:
    QStackedWidget* m_pPages;
};
} // namespace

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
    Fit_Open_Page(m_pPages);
    QObject::connect(m_pPages, &QStackedWidget::currentChanged, m_pPages, [pages] { Fit_Open_Page(pages); });
    new CPanelFit(m_pPages);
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
