// The about box.
#include "AboutDlg.h"
#include "ScreenFit.h"

#include <QHeaderView>
#include <QLabel>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableWidget>

// Builds every child at absolute pixel positions in a box whose size, minimum and maximum are all
// WIDTH x HEIGHT (465 x 220), so the box cannot be resized and no layout is needed; the
// constructor fills in the labels' final texts.
void Ui_CAboutDialog::setupUi(QWidget* box)
{
    box->setObjectName("CAboutDialog");
    box->resize(CAboutDlg::WIDTH, CAboutDlg::HEIGHT);
    box->setMinimumSize(CAboutDlg::WIDTH, CAboutDlg::HEIGHT);
    box->setMaximumSize(CAboutDlg::WIDTH, CAboutDlg::HEIGHT);
    // Application modal: while the box is open, input to every other window of the program is
    // blocked.
    box->setWindowModality(Qt::ApplicationModal);
    box->setFont(QFont("Tahoma", 10));
    box->setWindowTitle("About");

    // A 65 x 64 square at the top left; its style sheet paints the logo image from the resources.
    widget = new QWidget(box);
    widget->setObjectName("widget");
    widget->setGeometry(4, 3, 65, 64);
    widget->setStyleSheet("background-image: url(:/Resources/Dezovez.png);");

    m_pVersion = new QLabel(box);
    m_pVersion->setObjectName("m_pVersion");
    m_pVersion->setGeometry(81, 12, 371, 20);
    QFont title("Lucida Console", 14);
    title.setBold(true);
    title.setWeight(75);
    title.setItalic(true);
    m_pVersion->setFont(title);
    m_pVersion->setStyleSheet("color: rgb(0, 61, 153);");
    // Only the base of the version line: the constructor appends " v" and VERSION to this text.
    m_pVersion->setText("Zelmar server");

    m_pCopyRight = new QLabel(box);
    m_pCopyRight->setObjectName("m_pCopyRight");
    // Wide enough for the whole copyright line in the fallback fonts; it still ends before the link's label.
    m_pCopyRight->setGeometry(83, 35, 230, 20);
    m_pCopyRight->setLayoutDirection(Qt::LeftToRight);
    m_pCopyRight->setScaledContents(false);
    m_pCopyRight->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pCopyRight->setOpenExternalLinks(true);

    m_pCompany = new QLabel(box);
    m_pCompany->setObjectName("m_pCompany");
    m_pCompany->setGeometry(315, 34, 141, 20);
    m_pCompany->setCursor(Qt::PointingHandCursor);
    m_pCompany->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_pCompany->setOpenExternalLinks(true);
    // Links are followed by mouse only, and setOpenExternalLinks hands them to the system's
    // browser rather than to the box.
    m_pCompany->setTextInteractionFlags(Qt::LinksAccessibleByMouse);

    // A read-only, one-column list with no selection and no grid; it starts empty, and rows come
    // only from Plugins_Add.
    m_pPlugins = new QTableWidget(box);
    m_pPlugins->setObjectName("m_pPlugins");
    m_pPlugins->setGeometry(2, 72, 461, 120);
    m_pPlugins->setColumnCount(1);
    auto* header = new QTableWidgetItem("Plugins");
    header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pPlugins->setHorizontalHeaderItem(0, header);
    m_pPlugins->setFont(QFont("Tahoma", 10));
    m_pPlugins->setAutoFillBackground(true);
    m_pPlugins->setStyleSheet("background-color: rgb(240, 240, 240);");
    m_pPlugins->setFrameShape(QFrame::StyledPanel);
    m_pPlugins->setFrameShadow(QFrame::Sunken);
    m_pPlugins->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pPlugins->setDropIndicatorShown(false);
    m_pPlugins->setDragDropOverwriteMode(false);
    m_pPlugins->setSelectionMode(QAbstractItemView::NoSelection);
    m_pPlugins->setShowGrid(false);
    // With the last section stretched, the single column fills the table's 461 px width and never
    // shrinks below 200.
    QHeaderView* columns = m_pPlugins->horizontalHeader();
    columns->setDefaultSectionSize(200);
    columns->setMinimumSectionSize(200);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(true);
    // Row numbers are hidden; at 22 px a row, the 120 px table shows only a few plug-ins before it
    // scrolls.
    QHeaderView* rows = m_pPlugins->verticalHeader();
    rows->setVisible(false);
    rows->setDefaultSectionSize(22);
    rows->setMinimumSectionSize(19);
    rows->setHighlightSections(true);
    rows->setStretchLastSection(false);
    m_pPlugins->setRowCount(0);

    // Bottom right: it ends at x 464 and y 218, inside the 465 x 220 box.
    m_pClose = new QPushButton(box);
    m_pClose->setObjectName("m_pClose");
    m_pClose->setGeometry(373, 195, 91, 23);
    m_pClose->setText("Close");
}

// setupUi must run first, because every m_cUi pointer is null until it does; Close is wired to
// QWidget::close.
CAboutDlg::CAboutDlg(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags)
{
    m_cUi.setupUi(this);
    CScreenFit::Install(this);
    // WA_NativeWindow gives the box its own native window handle.
    setAttribute(Qt::WA_NativeWindow);
    connect(m_cUi.m_pClose, &QPushButton::clicked, this, &QWidget::close);
    m_cUi.m_pVersion->setText(m_cUi.m_pVersion->text() + " v" + VERSION);
    m_cUi.m_pCopyRight->setText(QString::fromUtf8("Copyright \u00A9 the Zelmar authors"));
    // Rich text with an underline-free anchor; a click opens it externally, as set in setupUi.
    m_cUi.m_pCompany->setText(
        "<a href=\"https://zelmar.invalid/\" style=\"text-decoration:none;\">zelmar.invalid</a>");
}

void CAboutDlg::keyPressEvent(QKeyEvent* event)
{
    // A box, though not a dialog: Escape closes it as it closes every other box (the table leaves Escape to it).
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier)
    {
        close();
        return;
    }
    // Any other key, Escape with a modifier included, gets QWidget's default handling.
    QWidget::keyPressEvent(event);
}

void CAboutDlg::Plugins_Clear()
{
    // Setting the row count to 0 removes every row together with its items, ready for a new run of
    // Plugins_Add.
    m_cUi.m_pPlugins->setRowCount(0);
}

// Appends at the end: with 2 rows listed, row is 2, a row is inserted there, and the table takes
// ownership of the new item.
void CAboutDlg::Plugins_Add(QString& name)
{
    const int row = m_cUi.m_pPlugins->rowCount();
    m_cUi.m_pPlugins->insertRow(row);
    m_cUi.m_pPlugins->setItem(row, 0, new QTableWidgetItem(name));
}
