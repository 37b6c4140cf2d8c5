// The viewer's settings in the plug-in's configuration element: the shortcuts shared by every telemetry viewer,
// and one session per stream with the window placement, the counters tree's columns and the counters the user
// changed (with their scripts). Loading never fails as a whole: a missing or garbled attribute takes its default.
#include "dravik.h"

#include "ConfigNode.h"
#include "ScriptShell.h"
#include "SessionKey.h"

#include <QHeaderView>
#include <QKeySequence>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
using namespace ViewerConfig;

// Builds a QString from a fixed-size char array. It stops at the first NUL or after N bytes, so an
// array with no terminator is never read past its end; for example, a 32-byte name with no NUL
// gives all 32 bytes.
template <size_t N>
QString Field(const char (&field)[N])
{
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, N)));
}

// The number of counter-tree columns whose widths are stored, as W0 to W10. It is counted
// separately from eColumnsCount, which bounds the stored column order.
constexpr int COLUMN_WIDTHS = 11;
// Used when a stored width is missing or not positive, and written in place of any width that is
// not positive.
constexpr int DEFAULT_WIDTH = 100;
} // namespace

// ------------------------------------------------------------------------------------------------------------
// Limits

QByteArray CDravik::Limit_Text(double value)
{
    // Qt formats numbers in the C locale whatever the process locale is, but drops the sign of a negative zero.
    if (value == 0 && std::signbit(value))
    {
        return QByteArrayLiteral("-0");
    }
    // FloatingPointShortest gives the fewest digits that read back to the same double, so
    // Read_Limit restores the exact value; for example, 0.1 is written as "0.1".
    return QString::number(value, 'g', QLocale::FloatingPointShortest).toLatin1();
}

// Leaves value untouched and returns false when the attribute is missing or is not a number, so
// the caller's starting value stands. Whitespace around the text is ignored.
bool CDravik::Read_Limit(const char* text, double& value)
{
    if (!text)
    {
        return false;
    }
    QByteArray bytes = QByteArray(text).trimmed();
    bool       ok = false;
    double     read = bytes.toDouble(&ok);
    // A single comma with no dot is taken as a decimal comma: " 12,5 " becomes "12.5" and reads
    // 12.5. "1,234.5" and "1,2,3" stay rejected.
    if (!ok && bytes.count(',') == 1 && !bytes.contains('.'))
    {
        // Older files were written in the user's locale, some with a decimal comma.
        bytes.replace(',', '.');
        read = bytes.toDouble(&ok);
    }
    if (!ok)
    {
        return false;
    }
    value = read;
    return true;
}

// ------------------------------------------------------------------------------------------------------------
// Session

Tz::IBNode* CDravik::Get_Session_Node(unsigned create)
{
    // Without a configuration node or a reader there is no process and stream name to key the
    // session by.
    if (!m_pNode || !m_iReader)
    {
        return nullptr;
    }
    // Zeroed first so that any name the reader leaves unset reads as an empty string in Field.
    Tz::stStreamInfo info;
    memset(&info, 0, sizeof(info));
    m_iReader->Get_Info(&info);
    // The session is keyed by process name and stream name. Loading passes 0 for create and saving
    // passes 1; that flag is the only difference between their lookups.
    return ViewerSession::Find(m_pNode, Field(info.pProcessName), Field(info.pStreamName), create != 0);
}

// ------------------------------------------------------------------------------------------------------------
// Loading

void CDravik::Load_Settings()
{
    // A window that failed to bind its stream never reads nor writes settings.
    if (m_uFailed || !m_pNode)
    {
        return;
    }
    // Looked up with create 0, so opening a stream that was never saved adds no session, and only
    // the shared shortcuts load.
    CNode session(Get_Session_Node(0));

    // Stored actions come first in the list, so that Initialize_Actions only gives them texts and targets.
    ViewerConfig::Load_Shortcuts(m_pNode, this, m_cActions);

    // Shortcuts live on m_pNode rather than in the session, so they are loaded above even when the
    // stream has no session yet.
    if (!session.p)
    {
        return;
    }
    // Each part is optional. A missing child keeps the window's current values, such as the
    // section-info index 2 that Assemble sets before loading.
    CNode window(Child(session.p, "Window"));
    if (window.p)
    {
        Load_Window(window.p);
    }
    CNode columns(Child(session.p, "Columns"));
    if (columns.p)
    {
        Load_Columns(columns.p);
    }
    CNode counters(Child(session.p, "Counters"));
    if (counters.p)
    {
        Load_Counters(counters.p);
    }
}

void CDravik::Load_Window(Tz::IBNode* window)
{
    QList<int> sizes;
    char       name[16];
    // Reads QS0, QS1 and so on until the first attribute that is missing or unreadable, so any
    // number of stored panes goes to the splitter. Negative sizes become 0.
    for (int pane = 0;; pane++)
    {
        snprintf(name, sizeof(name), "QS%d", pane);
        int size = 0;
        if (!Int32(window, name, size))
        {
            break;
        }
        sizes.append(size < 0 ? 0 : size);
    }
    // With no stored size, the splitter keeps its current layout.
    if (!sizes.isEmpty())
    {
        m_cUi.m_pSplitter->setSizes(sizes);
    }

    int value = 0;
    // A stored FPS outside 1..120 is ignored, leaving the value Read_Properties took from the
    // plug-in's Max FPS.
    if (Int32(window, "FPS", value) && value >= 1 && value <= 120)
    {
        m_bMaxFPS = static_cast<uint8_t>(value);
    }
    // Unlike the other fields, Maximized is reset to 0 when it is missing.
    m_iMaximized = Int32(window, "Maximized", value) && value != 0 ? 1 : 0;
    // The window is not moved here. The stored geometry and rectangle are only kept in members,
    // and m_bWindowLoaded records that they were read.
    m_cGeometry = Stored_Geometry(window);
    const QRect saved = Stored_Rect(window);
    m_iSavedX = saved.x();
    m_iSavedY = saved.y();
    m_iSavedW = saved.width();
    m_iSavedH = saved.height();
    m_bWindowLoaded = true;

    if (Int32(window, "Scale", value) && value >= 0)
    {
        // Clamped to the scales table by the first show.
        m_uScale = static_cast<uint32_t>(value);
    }
    // Falls back to 1 when SectionInfo is missing, negative, or past the last entry of the box;
    // for example, a stored 5 with three entries gives 1. This replaces the 2 that Assemble set
    // whenever a Window element exists.
    int info = 1;
    if (!Int32(window, "SectionInfo", info) || info < 0 || info >= m_cUi.m_pCbx_Section_Info->count())
    {
        info = 1;
    }
    m_cUi.m_pCbx_Section_Info->setCurrentIndex(info);
}

void CDravik::Load_Columns(Tz::IBNode* columns)
{
    QHeaderView* header = m_cUi.m_pCountersView->header();
    char         name[16];
    // All eleven widths are set, even when their attributes are missing, so a Columns element with
    // no W attributes resets every column to DEFAULT_WIDTH.
    for (int column = 0; column < COLUMN_WIDTHS; column++)
    {
        snprintf(name, sizeof(name), "W%d", column);
        int width = 0;
        if (!Int32(columns, name, width) || width <= 0)
        {
            width = DEFAULT_WIDTH;
        }
        m_cUi.m_pCountersView->setColumnWidth(column, width);
    }
    // Each logical column is moved to its stored visual position, one after another in logical
    // order. A missing or out-of-range index leaves that column wherever the earlier moves put it.
    for (int column = 0; column < CCounterItemBase::eColumnsCount; column++)
    {
        snprintf(name, sizeof(name), "Index%d", column);
        int index = -1;
        if (Int32(columns, name, index) && index >= 0 && index < header->count())
        {
            header->moveSection(header->visualIndex(column), index);
        }
    }
}

void CDravik::Load_Counters(Tz::IBNode* counters)
{
    // Adds one CCounterItem per Item element that has a Name. An Item without a Name is skipped
    // with all its attributes and scripts.
    for (CNode element(Child(counters, "Item")); element.p; element.Next("Item"))
    {
        const char* name = Text(element.p, "Name");
        if (!name)
        {
            continue;
        }
        auto* item = new CCounterItem(m_pModel, name);
        if (const char* user = Text(element.p, "UserName"))
        {
            item->SetFullUserName(QString::fromUtf8(user));
        }
        long long value = 0;
        // The range reaches UINT32_MAX below and INT32_MIN above because Save_Counters writes the
        // colour through SetAttrInt32. A colour above INT32_MAX therefore reads back negative, and
        // the cast restores its bits; for example, 0xFF00FF00 is stored as -16711936.
        if (Integer(element.p, "Color", INT32_MIN, UINT32_MAX, value))
        {
            item->SetColor(static_cast<uint32_t>(value));
            item->AddModified(CCounterItem::eModColor);
        }
        if (Integer(element.p, "Visible", INT32_MIN, INT32_MAX, value))
        {
            // Any nonzero Visible value is treated as 1.
            item->SetVisible(value != 0 ? 1 : 0);
            item->AddModified(CCounterItem::eModVisible);
        }
        if (Integer(element.p, "Algo", INT32_MIN, INT32_MAX, value))
        {
            // An Algo value outside 0..2 falls back to 0.
            item->RestoreAlgo(static_cast<CCounterItemBase::eAlgo>(value < 0 || value > 2 ? 0 : value));
        }
        // A stored value counts as set even when it equals the starting one, so that binding keeps it.
        const struct
        {
            const char* name;
            void (CCounterItem::*set)(double);
            uint32_t bit;
        } limits[] = {
            {"Min", &CCounterItem::SetMin, CCounterItem::eModMin},
            {"Max", &CCounterItem::SetMax, CCounterItem::eModMax},
            {"MaxAlert", &CCounterItem::SetMaxAlert, CCounterItem::eModMaxAlert},
            {"MinAlert", &CCounterItem::SetMinAlert, CCounterItem::eModMinAlert},
        };
        // Each limit is read, set and flagged on its own. A missing or unparseable limit keeps the
        // item's starting value and stays unflagged; for example, Max="1,5" sets 1.5.
        for (const auto& limit : limits)
        {
            double read = 0;
            if (Read_Limit(Text(element.p, limit.name), read))
            {
                (item->*limit.set)(read);
                item->AddModified(limit.bit);
            }
        }
        CNode scripts(Child(element.p, "Scripts"));
        for (CNode script(Child(scripts.p, "Item")); script.p; script.Next("Item"))
        {
            const char* file = Text(script.p, "File");
            if (!file)
            {
                continue;
            }
            // The shell is pushed under the item. Whenever Push leaves it with a parent other than
            // the item, it is deleted here.
            auto* shell = new CScriptShell(this, QString::fromUtf8(file));
            m_pModel->Push(item, shell);
            if (shell->GetParent() != item)
            {
                delete shell;
            }
        }
        // The counter rewrites this element at every save instead of adding another.
        item->SetNode(element.p);
        // The item goes into the model only after its scripts and its element are attached.
        m_pModel->Push(item);
    }
}

// ------------------------------------------------------------------------------------------------------------
// Saving

void CDravik::Save_Settings()
{
    // A window that failed to bind its stream never reads nor writes settings.
    if (m_uFailed || !m_pNode)
    {
        return;
    }
    // Shortcuts are stored on m_pNode, not in the session, so they are written even if no session
    // can be found or added below.
    if (m_uShortcutsChanged)
    {
        Save_Shortcuts();
    }
    // Passing 1 lets the lookup add a session for a stream saved for the first time.
    CNode session(Get_Session_Node(1));
    if (!session.p)
    {
        return;
    }
    // A session found by its key alone names its stream exactly from now on.
    Tz::stStreamInfo info;
    memset(&info, 0, sizeof(info));
    m_iReader->Get_Info(&info);
    ViewerSession::Mark(session.p, Field(info.pProcessName), Field(info.pStreamName));

    // Each part finds or adds its own child of the session, so one failing to get its child does
    // not stop the others.
    Save_Window(session.p);
    Save_Columns(session.p);
    Save_Counters(session.p);
}

void CDravik::Save_Shortcuts()
{
    ViewerConfig::Save_Shortcuts(m_pNode, m_cActions);
}

void CDravik::Save_Window(Tz::IBNode* session)
{
    CNode window(Child_Or_New(session, "Window"));
    if (!window.p)
    {
        return;
    }
    char             name[16];
    const QList<int> sizes = m_cUi.m_pSplitter->sizes();
    // Writes one QS<n> per current pane. These are the names Load_Window reads until the first
    // missing one.
    for (int pane = 0; pane < sizes.size(); pane++)
    {
        snprintf(name, sizeof(name), "QS%d", pane);
        window.p->SetAttrInt32(name, sizes[pane]);
    }
    window.p->SetAttrInt32("FPS", m_bMaxFPS);
    // X, Y, W and H hold geometry(), the client area without the frame. Geometry holds
    // saveGeometry() as hex so that it fits a text attribute.
    const QRect client = geometry();
    window.p->SetAttrInt32("X", client.x());
    window.p->SetAttrInt32("Y", client.y());
    window.p->SetAttrInt32("W", client.width());
    window.p->SetAttrInt32("H", client.height());
    window.p->SetAttrText("Geometry", saveGeometry().toHex().constData());
    window.p->SetAttrInt32("Maximized", isMaximized() ? 1 : 0);
    window.p->SetAttrInt32("Scale", static_cast<int>(m_uScale));
    // The index is saved as it is; Load_Window range-checks it when reading.
    window.p->SetAttrInt32("SectionInfo", m_cUi.m_pCbx_Section_Info->currentIndex());
}

void CDravik::Save_Columns(Tz::IBNode* session)
{
    CNode columns(Child_Or_New(session, "Columns"));
    if (!columns.p)
    {
        return;
    }
    QHeaderView* header = m_cUi.m_pCountersView->header();
    char         name[16];
    for (int column = 0; column < COLUMN_WIDTHS; column++)
    {
        snprintf(name, sizeof(name), "W%d", column);
        // A width that is not positive is written as DEFAULT_WIDTH, the same value loading would
        // put in its place.
        const int width = header->sectionSize(column);
        columns.p->SetAttrInt32(name, width > 0 ? width : DEFAULT_WIDTH);
    }
    for (int column = 0; column < CCounterItemBase::eColumnsCount; column++)
    {
        snprintf(name, sizeof(name), "Index%d", column);
        // A visualIndex of -1 is replaced by the column's own logical index, so the stored value
        // always passes Load_Columns' range check.
        const int index = header->visualIndex(column);
        columns.p->SetAttrInt32(name, index >= 0 ? index : column);
    }
}

void CDravik::Save_Counters(Tz::IBNode* session)
{
    CNode counters(Child_Or_New(session, "Counters"));
    if (!counters.p || !m_pModel)
    {
        return;
    }
    // Walks every id below GetMaxId. Empty ids and items with no modified bit are skipped, so
    // counters the user never changed get no element.
    const uint16_t bound = m_pModel->GetMaxId();
    for (uint32_t id = 0; id < bound; id++)
    {
        CCounterItem* item = m_pModel->GetItemById(static_cast<uint16_t>(id));
        const uint32_t modified = item ? item->GetModified() : 0;
        if (!modified)
        {
            continue;
        }
        // An item loaded from an Item element reuses that element. Any other item gets a new Item
        // child, remembered with SetNode so later saves rewrite the same element.
        CNode element(item->GetNode());
        if (!element.p)
        {
            // If the child cannot be added, this counter is left out of this save only.
            if (counters.p->AddChildEmpty("Item", &element.p) != 0 || !element.p)
            {
                element.p = nullptr;
                continue;
            }
            item->SetNode(element.p);
        }
        // The scripts are rewritten as a whole: the old Scripts children are removed and the file
        // names are collected while holding the model's lock. A Scripts element is added only for
        // at least one file, so removing the last script leaves none.
        if (modified & CCounterItem::eModScripts)
        {
            Remove_Children(element.p, "Scripts");
            QStringList files;
            {
                CModelGuard guard(m_pModel->GetLock());
                for (int row = 0; row < item->GetChildCount(); row++)
                {
                    CCounterItemBase* child = item->GetChild(row);
                    if (child && child->GetType() == CCounterItemBase::eScript)
                    {
                        files.append(static_cast<CScriptShell*>(child)->GetFileName());
                    }
                }
            }
            CNode scripts;
            if (!files.isEmpty() && element.p->AddChildEmpty("Scripts", &scripts.p) == 0 && scripts.p)
            {
                for (const QString& file : files)
                {
                    CNode script;
                    if (scripts.p->AddChildEmpty("Item", &script.p) == 0 && script.p)
                    {
                        script.p->SetAttrText("File", file.toUtf8().constData());
                    }
                }
            }
        }
        // The name is written on every save because Load_Counters skips any Item without one.
        element.p->SetAttrText("Name", item->GetFullName().toUtf8().constData());
        if (modified & CCounterItem::eModUserName)
        {
            element.p->SetAttrText("UserName", item->GetFullUserName().toUtf8().constData());
        }
        if (modified & CCounterItem::eModColor)
        {
            // Cast to int for SetAttrInt32; Load_Counters accepts the negative result and casts it
            // back to uint32_t.
            element.p->SetAttrInt32("Color", static_cast<int>(item->GetColor()));
        }
        if (modified & CCounterItem::eModVisible)
        {
            element.p->SetAttrInt32("Visible", static_cast<int>(item->GetVisible()));
        }
        if (modified & CCounterItem::eModAlgo)
        {
            element.p->SetAttrInt32("Algo", static_cast<int>(item->GetAlgo()));
        }
        // Limits are written as text through Limit_Text, so fractions and negative zero read back
        // exactly.
        const struct
        {
            uint32_t    bit;
            const char* name;
            double      value;
        } limits[] = {
            {CCounterItem::eModMin, "Min", item->GetMin()},
            {CCounterItem::eModMax, "Max", item->GetMax()},
            {CCounterItem::eModMinAlert, "MinAlert", item->GetMinAlert()},
            {CCounterItem::eModMaxAlert, "MaxAlert", item->GetMaxAlert()},
        };
        for (const auto& limit : limits)
        {
            if (modified & limit.bit)
            {
                element.p->SetAttrText(limit.name, Limit_Text(limit.value).constData());
            }
        }
    }
}
