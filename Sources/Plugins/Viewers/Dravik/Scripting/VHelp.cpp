// The help window; see VHelp.h.
#include "VHelp.h"
#include "ScreenFit.h"

#include "ScriptResources.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

// qrc: addresses of the help pages in the resource file that Load_Script_Resources registers.
const char* const CHelpDlg::SCRIPTING = "qrc:/Dravik/Resources/Scripting.html";
const char* const CHelpDlg::SEARCH = "qrc:/Dravik/Resources/Search.html";

CHelpDlg::CHelpDlg(const QString& url, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    // Must come before setSource, or the qrc: address would not resolve; repeated windows register
    // it only once.
    Load_Script_Resources();
    if (objectName().isEmpty())
    {
        setObjectName(QStringLiteral("VHelpDlg"));
    }
    resize(800, 250);
    CScreenFit::Install(this);
    setFont(QFont(QStringLiteral("Tahoma"), 10));
    verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    m_pWidget_10 = new QFrame(this);
    m_pWidget_10->setObjectName(QStringLiteral("m_pWidget_10"));
    m_pWidget_10->setFrameShape(QFrame::StyledPanel);
    m_pWidget_10->setFrameShadow(QFrame::Raised);
    horizontalLayout = new QHBoxLayout(m_pWidget_10);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(1);
    horizontalLayout->setContentsMargins(1, 1, 1, 1);
    m_pBtn_Back = new QPushButton(m_pWidget_10);
    m_pBtn_Back->setObjectName(QStringLiteral("m_pBtn_Back"));
    m_pBtn_Back->setMaximumWidth(50);
    horizontalLayout->addWidget(m_pBtn_Back);
    // The expanding spacer keeps the Back button at the left edge.
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addWidget(m_pWidget_10);

    m_pWidget_20 = new QFrame(this);
    m_pWidget_20->setObjectName(QStringLiteral("m_pWidget_20"));
    m_pWidget_20->setFrameShape(QFrame::StyledPanel);
    m_pWidget_20->setFrameShadow(QFrame::Raised);
    verticalLayout_2 = new QVBoxLayout(m_pWidget_20);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    m_pTbr_Help = new QTextBrowser(m_pWidget_20);
    m_pTbr_Help->setObjectName(QStringLiteral("m_pTbr_Help"));
    m_pTbr_Help->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                         Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Pages of the help stay in the browser; addresses outside it go to the system's browser.
    m_pTbr_Help->setOpenExternalLinks(true);
    verticalLayout_2->addWidget(m_pTbr_Help);
    verticalLayout->addWidget(m_pWidget_20);

    setWindowTitle(tr("Help"));
    m_pBtn_Back->setText(tr("Back"));
    setAttribute(Qt::WA_NativeWindow);
    connect(m_pBtn_Back, &QPushButton::clicked, this, &CHelpDlg::Btn_Back);
    // The first page begins the browser's history, which Btn_Back walks back through.
    m_pTbr_Help->setSource(QUrl(url));
    m_pTbr_Help->setReadOnly(true);
    // The window shows itself, so callers only keep the pointer.
    show();
}

void CHelpDlg::Btn_Back()
{
    // Goes to the previous page in the browser's history.
    m_pTbr_Help->backward();
}

CHelpDlg* CHelpDlg::Replace(CHelpDlg* current, const QString& url, QWidget* parent)
{
    // The old window is destroyed before the new one is built, so at most one help window exists
    // per caller; a null current is allowed, since deleting null does nothing.
    delete current;
    // Qt::Window makes the help a top-level window even when it has a parent.
    return new CHelpDlg(url, parent, Qt::Window);
}
