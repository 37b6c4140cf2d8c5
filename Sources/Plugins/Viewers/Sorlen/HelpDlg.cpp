// The help window.
#include "HelpDlg.h"
#include "ScreenFit.h"

#include <QTextBrowser>
#include <QUrl>

CHelpDlg::CHelpDlg(QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    // Builds the designed widgets, which the connect below needs to exist.
    m_cUi.setupUi(this);
    CScreenFit::Install(this);
    connect(m_cUi.m_pBtn_Back, &QPushButton::clicked, this, &CHelpDlg::Btn_Back);
    setAttribute(Qt::WA_NativeWindow);
}

void CHelpDlg::Show(const QString& url)
{
    // Loading a page adds it to the browser's history, which Btn_Back steps back through.
    m_cUi.m_pTbr_Help->setSource(QUrl(url));
    m_cUi.m_pTbr_Help->setReadOnly(true);
    show();
}

void CHelpDlg::Btn_Back()
{
    // Does nothing when no earlier page is in the history.
    m_cUi.m_pTbr_Help->backward();
}
