// The trace viewer's memory in the plug-in's configuration element: one session per stream (window placement,
// description panel, and each column's visibility, width, position and time presentation) and the keyboard
// shortcuts. A stream seen for the first time takes the panel's and the columns' visibility from the properties.
// Also the commands that act on these settings or on the stream: the column chooser, and the live stream's
// verbosity with its "Save" box.
#include "Sorlen.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QScreen>

#include <cstring>

#include "ColumnsDlg.h"
#include "ConfigNode.h"
#include "K3Trace.h"
#include "Property.h"
#include "SessionKey.h"
#include "qprop.h"

using namespace ViewerConfig;

namespace
{

// Element and property names of the columns, in column order.
const char* const COLUMN_KEYS[CSorlen::COLUMNS] = {"Index",  "ID",   "Level", "Module", "Proc", "Thread",
                                                   "File",   "Line", "Func",  "Time",   "Text"};

constexpr int DEFAULT_WIDTH = 100;
constexpr int STORED_WIDTH_MIN = 11;    // narrower columns (hidden ones report 0) keep the width stored before

template <size_t N>
QString Field(const char (&field)[N])
{
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, N)));
}

// One reference on a property, released when the holder goes.
struct CProp
{
    CProperty* p = nullptr;
    CProp() = default;
    CProp(const CProp&) = delete;
    CProp& operator=(const CProp&) = delete;
    ~CProp()
    {
        if (p)
        {
            p->Release();
        }
    }
};

// Whether an Enum "Visible"/"Hidden" property shows its item: yes when missing, no when of another type.
bool Shown_By(CProperty* group, const char* name)
{
    CProp property;
    if (!group || !group->Get_SubItem(name, property.p) || !property.p)
    {
        return true;
    }
    int32_t index = 0;
    return property.p->Get_Current_Index(index) && index != 0;
}

} // namespace

Tz::IBNode* CSorlen::Get_Session_Node()
{
    if (!m_pNode || !m_iReader)
    {
        return nullptr;
    }
    Tz::stStreamInfo info;
    memset(&info, 0, sizeof(info));
    m_iReader->Get_Info(&info);
    return ViewerSession::Find(m_pNode, Field(info.pProcessName), Field(info.pStreamName), false);
}

// ---------------------------------------------------------------------------------------------------------------
// Loading: runs inside the constructor before the widgets' signals are connected, so it shows and hides the
// columns and the description panel itself.

void CSorlen::Settings_Load()
{
    if (!m_pNode)
    {
        return;
    }
    CNode session(Get_Session_Node());
    if (!session.p)
    {
        Load_Defaults();
    }
    else
    {
        CNode window(Child(session.p, "Window"));
        if (window.p)
        {
            Load_Window(window.p);
        }
        CNode headers(Child(session.p, "Headers"));
        if (headers.p)
        {
            Load_Headers(headers.p);
        }
    }
    m_cUi.m_pTraces->setFont(m_cFont);
    ViewerConfig::Load_Shortcuts(m_pNode, this, m_cActions);
}

void CSorlen::Load_Defaults()
{
    const bool description = Shown_By(m_pProp, "Item description");
    m_cUi.m_pWidget_1100->setVisible(description);
    m_cUi.m_pCbx_Description->setChecked(description);

    CProp columns;
    if (m_pProp && !m_pProp->Get_SubItem("Columns", columns.p))
    {
        columns.p = nullptr;
    }
    for (int column = 0; column < HIDEABLE_COLUMNS; ++column)
    {
        Set_Column_Shown(column, Shown_By(columns.p, COLUMN_KEYS[column]));
    }
}

void CSorlen::Load_Window(Tz::IBNode* window)
{
    int value = 0;
    m_bWndMaximized = Int32(window, "Max", value) && value != 0;
    m_cWndGeometry = Stored_Geometry(window);
    const QRect stored = Stored_Rect(window);
    m_iWndX = stored.x();
    m_iWndY = stored.y();
    m_iWndW = stored.width();
    m_iWndH = stored.height();

    const bool description = Int32(window, "Desc", value) && value != 0;
    m_cUi.m_pWidget_1100->setVisible(description);
    m_cUi.m_pCbx_Description->setChecked(description);
}

void CSorlen::Load_Headers(Tz::IBNode* headers)
{
    QHeaderView* header = m_cUi.m_pTraces->horizontalHeader();
    int target[COLUMNS];
    for (int column = 0; column < COLUMNS; ++column)
    {
        target[column] = -1;
        CNode element(Child(headers, COLUMN_KEYS[column]));
        if (!element.p)
        {
            continue;
        }
        int width = 0;
        if (!Int32(element.p, "Width", width) || width <= 0)
        {
            width = DEFAULT_WIDTH;
        }
        // The width is given while the column is shown, so that a hidden one gets it back when shown again.
        m_cUi.m_pTraces->setColumnHidden(column, false);
        m_cUi.m_pTraces->setColumnWidth(column, width);
        if (column < HIDEABLE_COLUMNS)
        {
            int visible = 0;
            Set_Column_Shown(column, Int32(element.p, "Visible", visible) && visible != 0);
        }
        int format = 0;
        if (column == COLUMN_TIME && Int32(element.p, "Format", format))
        {
            m_iTimeFormat = format >= eTimeFull && format <= eTimeDiff ? format : eTimeMedium;
        }
        int position = -1;
        if (Int32(element.p, "Pos", position))
        {
            target[column] = position;
        }
    }
    // Ascending targets, each move from the column's visual position at that moment.
    for (int position = 0; position < COLUMNS; ++position)
    {
        for (int column = 0; column < COLUMNS; ++column)
        {
            if (target[column] == position)
            {
                header->moveSection(header->visualIndex(column), position);
            }
        }
    }
}

// The stored placement at the first showing: the saved geometry, else the rectangle when a screen holds its corner
// and its centre. A stream without a stored window is placed as the system places new windows.
void CSorlen::Restore_Window()
{
    if (m_cWndGeometry.isEmpty() && m_iWndW == 0 && m_iWndH == 0)
    {
        return;
    }
    if (restoreGeometry(m_cWndGeometry))
    {
        return;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = screens.size() - 1; i >= 0; --i)
    {
        const QRect area = screens[i]->geometry();
        if (area.contains(m_iWndX, m_iWndY) && area.contains(m_iWndX + m_iWndW / 2, m_iWndY + m_iWndH / 2))
        {
            move(m_iWndX, m_iWndY);
            if (m_bWndMaximized)
            {
                showMaximized();
            }
            else
            {
                resize(m_iWndW, m_iWndH);
            }
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Saving: each time the window closes.

void CSorlen::Settings_Save()
{
    if (!m_pNode)
    {
        return;
    }
    if (m_iReader)
    {
        Tz::stStreamInfo info;
        memset(&info, 0, sizeof(info));
        m_iReader->Get_Info(&info);
        const QString process = Field(info.pProcessName);
        const QString stream = Field(info.pStreamName);
        CNode session(ViewerSession::Find(m_pNode, process, stream, true, SESSIONS_MAX));
        if (session.p)
        {
            // A session found by its key alone names its stream exactly from now on.
            ViewerSession::Mark(session.p, process, stream);
            Save_Window(session.p);
            Save_Headers(session.p);
        }
    }
    if (m_bShortcutsChanged && !ViewerConfig::Save_Shortcuts(m_pNode, m_cActions))
    {
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] The shortcuts cannot be stored",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    }
}

void CSorlen::Save_Window(Tz::IBNode* session)
{
    CNode window(Child_Or_New(session, "Window"));
    if (!window.p)
    {
        return;
    }
    window.p->SetAttrInt32("X", pos().x());
    window.p->SetAttrInt32("Y", pos().y());
    window.p->SetAttrInt32("W", width());
    window.p->SetAttrInt32("H", height());
    window.p->SetAttrText("Geometry", saveGeometry().toHex().constData());
    window.p->SetAttrInt32("Max", isMaximized() ? 1 : 0);
    window.p->SetAttrInt32("Desc", m_cUi.m_pCbx_Description->isChecked() ? 1 : 0);
}

void CSorlen::Save_Headers(Tz::IBNode* session)
{
    CNode headers(Child_Or_New(session, "Headers"));
    if (!headers.p)
    {
        return;
    }
    const QHeaderView* header = m_cUi.m_pTraces->horizontalHeader();
    for (int column = 0; column < COLUMNS; ++column)
    {
        CNode element(Child_Or_New(headers.p, COLUMN_KEYS[column]));
        if (!element.p)
        {
            continue;
        }
        if (column < HIDEABLE_COLUMNS)
        {
            element.p->SetAttrInt32("Visible", m_pColumns->Get_Box(column)->isChecked() ? 1 : 0);
        }
        const int width = m_cUi.m_pTraces->columnWidth(column);
        if (width >= STORED_WIDTH_MIN)
        {
            element.p->SetAttrInt32("Width", width);
        }
        if (column == COLUMN_TIME)
        {
            element.p->SetAttrInt32("Format", m_iTimeFormat);
        }
        element.p->SetAttrInt32("Pos", header->visualIndex(column));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Column chooser: its nine boxes are the authority on those columns' visibility.

// The widths a stream without a session starts with, in the table's font and never narrower than the header:
// numbers, levels and times whole, names short enough that the text column keeps most of a window's width.
void CSorlen::Size_Columns()
{
    static const char* const SAMPLES[COLUMNS - 1] = {
        "0000000", "00000", "CriTical", "Module (0)", "000", "Main (0x0000)", "Name.cpp", "00000", "Function",
        "00:00:00.000'000\"0"};
    const QFontMetrics values(m_cFont);
    const QFontMetrics captions(m_cUi.m_pTraces->horizontalHeader()->font());
    constexpr int PADDING = 12;
    for (int column = 0; column < COLUMNS - 1; ++column)
    {
        const QTableWidgetItem* header = m_cUi.m_pTraces->horizontalHeaderItem(column);
        const int caption = header ? captions.horizontalAdvance(header->text()) : 0;
        const int value = values.horizontalAdvance(QString::fromLatin1(SAMPLES[column]));
        m_cUi.m_pTraces->setColumnWidth(column, qMax(caption, value) + PADDING);
    }
}

void CSorlen::Set_Column_Shown(int column, bool shown)
{
    if (QCheckBox* box = m_pColumns->Get_Box(column))
    {
        box->setChecked(shown);
    }
    m_cUi.m_pTraces->setColumnHidden(column, !shown);
}

void CSorlen::SLT_Columns()
{
    QPushButton* button = m_cUi.m_pBtn_Columns;
    const QPoint corner = button->mapToGlobal(QPoint(0, 0));
    m_pColumns->Show(corner.x(), corner.y() + button->height() + 3);
}

void CSorlen::SLT_Traces_Toggle_Columns()
{
    const int column = m_pColumns->Get_Index(sender());
    if (column < 0)
    {
        return;
    }
    m_cUi.m_pTraces->setColumnHidden(column, !m_pColumns->Get_Box(column)->isChecked());
    Update_Traces(1);
}

// ---------------------------------------------------------------------------------------------------------------
// Verbosity of a live stream: what its property group holds and what a change does is the stream's business.

void CSorlen::SLT_Set_Verbosity()
{
    if (!m_iStream)
    {
        return;
    }
    CProp group;
    if (m_iStream->Get_Prop(group.p) != Tz::eOk || !group.p)
    {
        group.p = nullptr;
        return;
    }
    QProp_Exec(tr("Set modules verbosity"), group.p, false, this, Qt::WindowFlags());
}

void CSorlen::SLT_Save_Verbosity()
{
    if (!m_iStream)
    {
        m_cUi.m_pCbx_Save_Verbosity->setEnabled(false);
        return;
    }
    CProp group;
    if (m_iStream->Get_Prop(group.p) != Tz::eOk || !group.p)
    {
        group.p = nullptr;
        return;
    }
    CProp parent;
    parent.p = group.p->Get_Parent();
    CProp local;
    if (!parent.p || !parent.p->Get_SubItem("Use local settings", local.p) || !local.p)
    {
        local.p = nullptr;
        return;
    }
    if (local.p->Get_Type() == CProperty::eInt)
    {
        // A veto of the setting's applyer puts the old value back.
        local.p->Set_Value(m_cUi.m_pCbx_Save_Verbosity->checkState() == Qt::Checked ? 1LL : 0LL);
    }
}
