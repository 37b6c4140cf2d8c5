/*
 * Builds the tree behind the counters view: groups keep child groups and counters in two pooled
 * lists, with groups taking the first rows, and counters keep their scripts as children. Each
 * counter copies a telemetry record's name, limits and totals into its fields and turns them into
 * column texts. Groups derive the Enable, Visible and Lua check states from their children and
 * cache them until a change clears the cache. Counter fields are read and written under the model
 * lock, while point-store calls, ShowCounter/HideCounter and EmitData run after the guard's scope
 * ends, using values copied out under it. Update compares the fresh record and window statistics
 * with the last ones and asks the model to repaint a row only when something differs.
 */
#include "qcounteritem.h"

#include "Curves.h"
#include "Processor.h"
#include "Property.h"

#include <QColor>
#include <QPainter>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Hashes the bytes up to the terminating NUL with the 32-bit FNV-1a offset basis and prime; a null
// pointer gives 0, and an empty string returns the starting value unchanged. The result feeds
// m_uHash and, through its low four bits, a counter's default color.
uint32_t Name_Hash(const char* text)
{
    if (!text)
    {
        return 0;
    }
    uint32_t hash = 0x811C9DC5u;
    for (const char* byte = text; *byte; byte++)
    {
        // Each byte passes through signed char first, so bytes of 0x80 and above are
        // sign-extended: 0xC3 is XORed in as 0xFFFFFFC3, not 0x000000C3.
        hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*byte)));
        hash *= 16777619u;
    }
    return hash;
}

uint32_t Name_Hash(const QString& text)
{
    // Hashing the UTF-8 form makes a QString and the same text as a UTF-8 char pointer give equal
    // hashes; the temporary QByteArray lives until the call returns, so constData stays valid.
    return Name_Hash(text.toUtf8().constData());
}

// ------------------------------------------------------------------------------------------------------------
// CCounterItemBase

QString CCounterItemBase::GetHeader(int column)
{
    // One entry per column, in eColumns order; the table has eColumnsCount entries, so it must
    // change together with the enum.
    static const QString headers[eColumnsCount] = {
        QStringLiteral("Group/Name"),      QStringLiteral("Enable"),          QStringLiteral("Visible"),
        QStringLiteral("Lua"),             QStringLiteral("MinY"),            QStringLiteral("MaxY"),
        QStringLiteral("Min (wnd/total)"), QStringLiteral("Max (wnd/total)"), QStringLiteral("Avg (wnd/total)"),
        QStringLiteral("Count"),           QStringLiteral("Section"),         QStringLiteral("Algo")};
    // Any column outside 0..eColumnsCount-1 gets an empty header.
    return column >= 0 && column < eColumnsCount ? headers[column] : QString();
}

// Rows are renumbered lazily: a push or pull may leave m_iRow at -1, and asking the parent to
// renumber first gives the current value.
int CCounterItemBase::GetRow() const
{
    if (m_pParent)
    {
        m_pParent->UpdateChildsRows();
    }
    return m_iRow;
}

// ------------------------------------------------------------------------------------------------------------
// CCountersIterator

void* CCountersIterator::GetNextEl(void* cell, unsigned long steps) const
{
    // Advances at most steps times and stops early at the end of the list, returning null; steps 0
    // returns the cell unchanged.
    for (unsigned long i = 0; i < steps; i++)
    {
        cell = GetNextEl(cell);
        if (!cell)
        {
            break;
        }
    }
    return cell;
}

// ------------------------------------------------------------------------------------------------------------
// CCounterItemsGroup

CCounterItemsGroup::CCounterItemsGroup(const QString& name, CCounterItemBase* parent)
    : m_cGroups(8)
    , m_cCounters(32)
    , m_sName(name)
{
    m_eType = eGroup;
    m_uHash = Name_Hash(name);
    // With a parent, the new group is appended to the end of the parent's group list, and the
    // parent sets this group's row, cell and parent pointer.
    if (parent)
    {
        parent->PushChild(this, nullptr);
    }
}

CCounterItemsGroup::~CCounterItemsGroup()
{
    m_cGroups.Clear(1);
    m_cCounters.Clear(1);
}

int CCounterItemsGroup::GetChildCount()
{
    // Row order is all groups first, then all counters; GetChild and UpdateChildsRows keep to the
    // same order.
    return static_cast<int>(m_cGroups.Get_Count() + m_cCounters.Get_Count());
}

int CCounterItemsGroup::GetChildCount(eType type)
{
    // Any type other than eCounter counts the groups.
    return static_cast<int>(type == eCounter ? m_cCounters.Get_Count() : m_cGroups.Get_Count());
}

CCountersIterator* CCounterItemsGroup::GetChildsIterator(eType type)
{
    // The iterator is allocated with new and not kept here, so the caller has to delete it.
    return new CCountersIterator(type == eCounter ? &m_cCounters : &m_cGroups);
}

// Maps a flat row to one of the two lists: with 3 groups and 5 counters, row 4 is counter index 4
// - 3 = 1, and row 8 is rejected.
CCounterItemBase* CCounterItemsGroup::GetChild(int row)
{
    if (row < 0 || row >= GetChildCount())
    {
        return nullptr;
    }
    const uint32_t groups = m_cGroups.Get_Count();
    auto*          cell = static_cast<uint32_t>(row) < groups ? m_cGroups.Get_ByIndex(static_cast<uint32_t>(row))
                                                              : m_cCounters.Get_ByIndex(row - groups);
    return cell ? cell->element : nullptr;
}

bool CCounterItemsGroup::PushChild(CCounterItemBase* child, CCounterItemBase* before)
{
    if (!child)
    {
        return false;
    }
    // The new child's states join the aggregates, so the cached Enable/Visible/Lua results are
    // recomputed on the next GetChecked.
    m_aChecked[0] = m_aChecked[1] = m_aChecked[2] = eNone;
    const bool        counter = child->GetType() == eCounter;
    CCounterItemList& list = counter ? m_cCounters : m_cGroups;
    // Only a sibling of the same kind, placed in this group, marks a place in the list.
    auto* beforeCell = before && before->GetParent() == this && (before->GetType() == eCounter) == counter
                           ? static_cast<CCounterItemList::tCell*>(before->GetEl())
                           : nullptr;
    CCounterItemList::tCell* cell = nullptr;
    if (!beforeCell)
    {
        // With no usable sibling the child goes to the end of its own list.
        cell = list.Append(child);
        if (!cell)
        {
            return false;
        }
        // A counter appended at the end is the last row overall, since counters follow groups, so
        // its row is known at once. An appended group lands in front of every counter, and a
        // rejected before means the caller expected another place, so those rows are renumbered
        // lazily.
        if (counter && !before)
        {
            child->SetRow(GetChildCount() - 1);
        }
        else
        {
            child->SetRow(-1);
            InvalidateChildsRows();
        }
    }
    else
    {
        // Adding after the sibling's previous cell puts the child directly in front of the
        // sibling. Every row from there on shifts, hence the invalidation.
        cell = list.Add_After(beforeCell->prev, child);
        if (!cell)
        {
            return false;
        }
        child->SetRow(-1);
        InvalidateChildsRows();
    }
    // Keeping the cell lets PullChild release it directly, without searching the list.
    child->SetEl(cell);
    child->SetParent(this);
    return true;
}

bool CCounterItemsGroup::PullChild(CCounterItemBase* child)
{
    // Refuses a child that belongs to another group; a child with no parent is accepted.
    if (!child || (child->GetParent() && child->GetParent() != this))
    {
        return false;
    }
    if (auto* cell = static_cast<CCounterItemList::tCell*>(child->GetEl()))
    {
        CCounterItemList& list = child->GetType() == eCounter ? m_cCounters : m_cGroups;
        list.Cell_Release(cell, 1, 0);
    }
    // The cell went back to the pool: a node keeping it could unlink someone else's cell later.
    child->SetEl(nullptr);
    child->SetParent(nullptr);
    child->SetRow(-1);
    InvalidateChildsRows();
    m_aChecked[0] = m_aChecked[1] = m_aChecked[2] = eNone;
    return true;
}

void CCounterItemsGroup::UpdateChildsRows()
{
    // Nothing to do unless a push or pull marked the rows stale.
    if (!m_uRowsInvalid)
    {
        return;
    }
    m_uRowsInvalid = 0;
    int row = 0;
    // Groups are numbered 0..groups-1 and counters continue after them, matching GetChild.
    for (auto* cell = m_cGroups.Get_Head(); cell; cell = cell->next)
    {
        cell->element->SetRow(row++);
    }
    for (auto* cell = m_cCounters.Get_Head(); cell; cell = cell->next)
    {
        cell->element->SetRow(row++);
    }
}

QVariant CCounterItemsGroup::GetData(int column)
{
    return column == eColName ? QVariant(m_sName) : QVariant();
}

// Only Enable, Visible and Lua have a cached aggregate; for any other column a null return makes
// GetChecked answer eNone and SetChecked do nothing.
CCounterItemBase::eCheck* CCounterItemsGroup::Cache(eColumns column)
{
    switch (column)
    {
    case eColEnable:
        return &m_aChecked[0];
    case eColVisible:
        return &m_aChecked[1];
    case eColLua:
        return &m_aChecked[2];
    default:
        return nullptr;
    }
}

CCounterItemBase::eCheck CCounterItemsGroup::GetChecked(eColumns column)
{
    eCheck* cache = Cache(column);
    if (!cache)
    {
        return eNone;
    }
    // eNone in the cache means not yet computed; any other value is returned without visiting the
    // children.
    if (*cache != eNone)
    {
        return *cache;
    }
    // Children that answer eNone are left out of all three counts.
    uint32_t checked = 0;
    uint32_t unchecked = 0;
    uint32_t partial = 0;
    for (CCounterItemList* list : {&m_cGroups, &m_cCounters})
    {
        for (auto* cell = list->Get_Head(); cell; cell = cell->next)
        {
            switch (cell->element->GetChecked(column))
            {
            case eChecked:
                checked++;
                break;
            case eUnchecked:
                unchecked++;
                break;
            case ePartially:
                partial++;
                break;
            default:
                break;
            }
        }
    }
    // Starting at ePartially covers the mixed case: 2 checked and 1 unchecked child pass none of
    // the tests below and stay partial. An empty group has checked == 0 and becomes eUnchecked.
    eCheck state = ePartially;
    if (partial)
    {
        state = ePartially;
    }
    else if (!checked)
    {
        state = eUnchecked;
    }
    else if (!unchecked)
    {
        state = eChecked;
    }
    *cache = state;
    return state;
}

void CCounterItemsGroup::SetChecked(eColumns column, eCheck state)
{
    eCheck* cache = Cache(column);
    if (!cache)
    {
        return;
    }
    *cache = state;
    for (CCounterItemList* list : {&m_cGroups, &m_cCounters})
    {
        for (auto* cell = list->Get_Head(); cell; cell = cell->next)
        {
            cell->element->SetChecked(column, state);
        }
    }
    if (column == eColLua)
    {
        // A counter without scripts stays unchecked whatever was asked: count again, here and above.
        ClrChecked(eColLua);
        GetChecked(eColLua);
    }
}

// Clears this group's cached aggregate and every ancestor's, since their results depend on this
// one. Columns without a cache stop the walk at once.
void CCounterItemsGroup::ClrChecked(eColumns column)
{
    if (eCheck* cache = Cache(column))
    {
        *cache = eNone;
        if (m_pParent)
        {
            m_pParent->ClrChecked(column);
        }
    }
}

// ------------------------------------------------------------------------------------------------------------
// CCounterIcons

const uint32_t g_pColors[16] = {0xFF000000, 0xFF0000FF, 0xFFA52A2A, 0xFFFF7F50, 0xFF00008B, 0xFFFFD700,
                                0xFFA9A9A9, 0xFF006400, 0xFFFF00FF, 0xFFFF8C00, 0xFF8B0000, 0xFF808080,
                                0xFF008000, 0xFFADFF2F, 0xFFFF0000, 0xFFEE82EE};

// One size x size pixmap is reused as the canvas for every icon drawn later.
CCounterIcons::CCounterIcons(unsigned int size, unsigned int margin)
    : m_cIcons(32)
    , m_uSize(size)
    , m_uMargin(margin)
    , m_pCanvas(new QPixmap(static_cast<int>(size), static_cast<int>(size)))
{
}

CCounterIcons::~CCounterIcons()
{
    m_cIcons.Clear(1);
    delete m_pCanvas;
}

uint32_t CCounterIcons::GetColorByHash(unsigned int hash)
{
    // The low four bits choose one of the 16 table entries: a hash ending in hex 2A gives index
    // 0xA = 10.
    return g_pColors[hash & 15];
}

uint32_t CCounterIcons::GetRandomColor()
{
    // Masking with 15 keeps any rand() result within the 16-entry table.
    return g_pColors[static_cast<unsigned int>(rand()) & 15];
}

QIcon* CCounterIcons::GetIcon(unsigned int argb)
{
    // Icons are looked up by exact ARGB value, so each distinct color is drawn only once; callers
    // here keep the returned pointer without deleting it.
    for (auto* cell = m_cIcons.Get_Head(); cell; cell = cell->next)
    {
        if (cell->element->color == argb)
        {
            return cell->element->icon;
        }
    }
    // Unpacks ARGB into QColor's red, green, blue, alpha order: 0x80FF0000 gives red 255, green 0,
    // blue 0, alpha 128.
    const QColor color((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF, (argb >> 24) & 0xFF);
    // Clears the shared canvas so the previous icon's pixels do not show around the new circle.
    m_pCanvas->fill(Qt::transparent);
    {
        // The painter's scope ends before the pixmap is copied into a QIcon, so painting is
        // finished by then.
        QPainter painter(m_pCanvas);
        painter.setPen(color);
        painter.setBrush(color);
        // With size 16 and margin 2 the side is 16 - 4 - 1 = 11. The extra 1 is because QPainter's
        // outlined ellipse spans side + 1 pixels, so the circle stays inside the margin.
        const int side = static_cast<int>(m_uSize) - 2 * static_cast<int>(m_uMargin) - 1;
        painter.drawEllipse(QRect(static_cast<int>(m_uMargin), static_cast<int>(m_uMargin), side, side));
    }
    auto* entry = new stIcon();
    entry->icon = new QIcon(*m_pCanvas);
    entry->color = argb;
    // When the cache cannot take the entry, null is returned; callers then store a null icon.
    if (!m_cIcons.Append(entry))
    {
        delete entry;
        return nullptr;
    }
    return entry->icon;
}

// ------------------------------------------------------------------------------------------------------------
// CCounterItem

namespace
{
// Starting value for both averages. It differs from any average the store is likely to report, so
// the first Update writes the Avg column, and it is not ±DBL_MAX, so it is never shown as the
// infinity sign.
constexpr double AVERAGE_START = DBL_MAX / 2;

QString Value_Text(QLocale* locale, double value)
{
    // ±DBL_MAX mark a value that is not set, such as the Start_Values limits or an empty window
    // statistic, and are shown as the infinity sign instead of a long number.
    if (value == DBL_MAX || value == -DBL_MAX)
    {
        return QString::fromUtf8("\u221E");
    }
    // Two decimals, in the model's locale when there is one: 1234.5 becomes "1234.50" from
    // QString::number, and a locale may add its group separator.
    return locale ? locale->toString(value, 'f', 2) : QString::number(value, 'f', 2);
}

QString Pair_Text(QLocale* locale, double first, double second)
{
    // Two values joined by a slash, e.g. window and total, giving "0.50/0.75".
    return Value_Text(locale, first) + QLatin1Char('/') + Value_Text(locale, second);
}

// Calls into the point store are made only without the model lock, under the store's own lock.
template <class Call>
void With_Store(ICountersModel* model, Call&& call)
{
    // Catches any point-store call made while this thread still holds the model lock at any depth.
    ASSERT_NO_MODEL_LOCK();
    CProcessor* processor = model ? model->GetProcessor() : nullptr;
    CCurves*    curves = processor ? processor->Get_Curves() : nullptr;
    // Without a model, processor or point store the call is skipped silently.
    if (!curves)
    {
        return;
    }
    curves->Lock();
    call(curves);
    curves->Unlock();
    // Drops the reference taken by Get_Curves, after the store's lock is released.
    curves->Release();
}
} // namespace

void CCounterItem::Start_Values()
{
    // Limits and statistics start at ±DBL_MAX and the averages at AVERAGE_START. These differ from
    // real values, so the first SetId or Update overwrites them and the Min, Max and Avg columns
    // get their first text.
    m_eType = eCounter;
    m_dbMinAlert = -DBL_MAX;
    m_dbMaxAlert = DBL_MAX;
    m_dbMinWindow = -DBL_MAX;
    m_dbMaxWindow = DBL_MAX;
    m_dbAvgWindow = AVERAGE_START;
    m_dbMin = -DBL_MAX;
    m_dbMax = DBL_MAX;
    m_dbMinTotal = -DBL_MAX;
    m_dbMaxTotal = DBL_MAX;
    m_dbAvgTotal = AVERAGE_START;
    // A zeroed last record means the first Update repaints whenever the fresh record is not all
    // zero.
    memset(&m_sLast, 0, sizeof(m_sLast));
}

CCounterItem::CCounterItem(ICountersModel* model, unsigned short id)
    : m_wId(id)
    , m_pModel(model)
    , m_pLock(model ? model->GetLock() : nullptr)
{
    Start_Values();
    // The limits are copied into locals so Pass_Limits can send them after the guard has released
    // the model lock.
    double min = 0;
    double max = 0;
    double minAlert = 0;
    double maxAlert = 0;
    {
        CModelGuard            guard(m_pLock);
        Tz::stTelemetryCounter record;
        Read_Record(id, record);
        m_dbMin = min = record.dbRangeMin;
        m_dbMax = max = record.dbRangeMax;
        m_dbMinAlert = minAlert = record.dbAlarmMin;
        m_dbMaxAlert = maxAlert = record.dbAlarmMax;
        m_dbMinTotal = record.dbMin;
        m_dbMaxTotal = record.dbMax;
        m_dbAvgTotal = record.dbAvg;
        m_sName = record.pName ? QString::fromUtf8(record.pName) : QString();
        m_sUserName = m_sName;
        m_uHash = record.pName ? Name_Hash(record.pName) : 0;
        m_uColor = CCounterIcons::GetColorByHash(m_uHash);
        m_pIcon = m_pModel && m_pModel->GetIcons() ? m_pModel->GetIcons()->GetIcon(m_uColor) : nullptr;
        // UpdateEnableState takes the same lock again inside this guard, so CLock has to allow
        // re-entry by the holding thread.
        UpdateEnableState();
        // The Name column shows only the text after the last '/', or the whole name when that part
        // is empty.
        m_aColumns[eColName] = Last_Part(m_sUserName, true);
        Default_Algo();
    }
    // Runs outside the guard's scope, as With_Store requires.
    Pass_Limits(id, min, max, minAlert, maxAlert);
}

// A counter known only by name: its id stays UNBOUND, no record is read and nothing is sent to the
// point store until SetId binds it. A null name gives an empty name and hash 0.
CCounterItem::CCounterItem(ICountersModel* model, const char* name)
    : m_wId(UNBOUND)
    , m_pModel(model)
    , m_pLock(model ? model->GetLock() : nullptr)
{
    Start_Values();
    CModelGuard guard(m_pLock);
    m_sName = name ? QString::fromUtf8(name) : QString();
    m_sUserName = m_sName;
    m_aColumns[eColName] = Last_Part(m_sUserName, true);
    m_uHash = Name_Hash(name);
}

CCounterItem::~CCounterItem()
{
    if (m_pScripts)
    {
        m_pScripts->Clear(1);
        delete m_pScripts;
        m_pScripts = nullptr;
    }
    if (m_pNode)
    {
        // Drops the reference SetNode took.
        m_pNode->Release();
        m_pNode = nullptr;
    }
}

void CCounterItem::Read_Record(unsigned short id, Tz::stTelemetryCounter& record)
{
    // Zeroing first means that with no reader, or when both reads fail, the record has a null
    // pName and zero limits and totals. The caller then gets an empty name, hash 0 and
    // Default_Algo's eRange.
    memset(&record, 0, sizeof(record));
    Tz::ITelemetryReader* reader = m_pModel ? m_pModel->GetTelemetryReader() : nullptr;
    if (!reader)
    {
        return;
    }
    // A reader that cannot give the statistics may still give the name and the limits.
    if (reader->Get_Counter(id, &record, 3) != 0)
    {
        memset(&record, 0, sizeof(record));
        if (reader->Get_Counter(id, &record, 1) != 0)
        {
            memset(&record, 0, sizeof(record));
        }
    }
}

QString CCounterItem::Last_Part(const QString& name, bool wholeWhenEmpty)
{
    // lastIndexOf gives -1 when there is no '/', so mid(0) keeps everything: "Net/Rx/Bytes" gives
    // "Bytes", "Bytes" stays "Bytes", and "Net/" gives an empty part.
    const QString part = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    return part.isEmpty() && wholeWhenEmpty ? name : part;
}

void CCounterItem::Default_Algo()
{
    // A range from about 0 to about 1 picks eCyclogram: 0..1 does, 0..100 or -1..1 give eRange.
    const bool cyclogram = m_dbMin >= 0 && m_dbMin < 0.01 && m_dbMax > 0.99 && m_dbMax <= 1;
    m_eAlgo = cyclogram ? eCyclogram : eRange;
    m_aColumns[eColAlgo] = GetAlgoName(m_eAlgo);
}

void CCounterItem::Pass_Limits(unsigned short id, double min, double max, double minAlert, double maxAlert)
{
    // An unbound counter has no curve in the point store to receive limits.
    if (id == UNBOUND)
    {
        return;
    }
    With_Store(m_pModel, [&](CCurves* curves) {
        curves->Set_Min(id, min);
        curves->Set_Max(id, max);
        curves->Set_Alarm_Min(id, minAlert);
        curves->Set_Alarm_Max(id, maxAlert);
    });
}

void CCounterItem::SetId(unsigned short id)
{
    double   min = 0;
    double   max = 0;
    double   minAlert = 0;
    double   maxAlert = 0;
    uint32_t visible = 0;
    {
        // The record is read and fields refreshed under the lock; everything the calls below need
        // is copied into locals first.
        CModelGuard            guard(m_pLock);
        Tz::stTelemetryCounter record;
        m_wId = id;
        Read_Record(id, record);
        // Values the user changed, marked by their eMod bits, survive a rebind; the rest follow
        // the new record. The totals are always replaced.
        if (!(m_uModified & eModMin))
        {
            m_dbMin = record.dbRangeMin;
        }
        if (!(m_uModified & eModMax))
        {
            m_dbMax = record.dbRangeMax;
        }
        if (!(m_uModified & eModMinAlert))
        {
            m_dbMinAlert = record.dbAlarmMin;
        }
        if (!(m_uModified & eModMaxAlert))
        {
            m_dbMaxAlert = record.dbAlarmMax;
        }
        if (!(m_uModified & eModAlgo))
        {
            Default_Algo();
        }
        if (!(m_uModified & eModColor))
        {
            m_uColor = CCounterIcons::GetColorByHash(m_uHash);
            m_pIcon = m_pModel && m_pModel->GetIcons() ? m_pModel->GetIcons()->GetIcon(m_uColor) : nullptr;
        }
        m_dbMinTotal = record.dbMin;
        m_dbMaxTotal = record.dbMax;
        m_dbAvgTotal = record.dbAvg;
        // Forces the next Update to emit the row even if the record and statistics look the same.
        m_uChanged = 1;
        min = m_dbMin;
        max = m_dbMax;
        minAlert = m_dbMinAlert;
        maxAlert = m_dbMaxAlert;
        visible = m_uVisible;
    }
    // Showing or hiding, enabling on the processor and passing limits run after the lock is
    // released. Rebinding to UNBOUND skips them but still reads a record for that id.
    if (id != UNBOUND && m_pModel)
    {
        if (visible)
        {
            m_pModel->ShowCounter(this);
            if (CProcessor* processor = m_pModel->GetProcessor())
            {
                processor->Set_Counter_Enable(id, visible);
            }
        }
        else
        {
            m_pModel->HideCounter(this);
        }
        Pass_Limits(id, min, max, minAlert, maxAlert);
    }
    UpdateEnableState();
}

void CCounterItem::SetFullUserName(const QString& name)
{
    CModelGuard guard(m_pLock);
    m_uModified |= eModUserName;
    m_sUserName = name;
    m_uChanged = 1;
    // Unlike the constructors, a trailing '/' shows an empty name here, because the whole-name
    // fallback is off.
    m_aColumns[eColName] = Last_Part(name, false);
}

void CCounterItem::SetColor(unsigned int argb)
{
    CModelGuard guard(m_pLock);
    m_uModified |= eModColor;
    m_uColor = argb;
    m_pIcon = m_pModel && m_pModel->GetIcons() ? m_pModel->GetIcons()->GetIcon(argb) : nullptr;
    m_uChanged = 1;
}

void CCounterItem::SetAlgo(eAlgo algo)
{
    CModelGuard guard(m_pLock);
    // Choosing the current algorithm again leaves eModAlgo unset, so SetId may still replace it
    // with Default_Algo.
    if (algo == m_eAlgo)
    {
        return;
    }
    m_uModified |= eModAlgo;
    m_eAlgo = algo;
    m_aColumns[eColAlgo] = GetAlgoName(algo);
    m_uChanged = 1;
}

void CCounterItem::RestoreAlgo(eAlgo algo)
{
    CModelGuard guard(m_pLock);
    // Always marks the algorithm as user-chosen, even when it equals the current one, so a later
    // SetId keeps it rather than calling Default_Algo.
    m_uModified |= eModAlgo;
    m_eAlgo = algo;
    m_aColumns[eColAlgo] = GetAlgoName(algo);
    m_uChanged = 1;
}

void CCounterItem::Set_Limit(eLimit limit, double value)
{
    unsigned short id = UNBOUND;
    uint32_t       visible = 0;
    {
        CModelGuard    guard(m_pLock);
        double*        field = nullptr;
        uint32_t       bit = 0;
        // Maps the limit to the field it writes and the eMod bit that protects it from SetId.
        switch (limit)
        {
        case eLimitMin:
            field = &m_dbMin;
            bit = eModMin;
            break;
        case eLimitMax:
            field = &m_dbMax;
            bit = eModMax;
            break;
        case eLimitMinAlert:
            field = &m_dbMinAlert;
            bit = eModMinAlert;
            break;
        case eLimitMaxAlert:
            field = &m_dbMaxAlert;
            bit = eModMaxAlert;
            break;
        }
        // A NaN never equals anything, so it always counts as a change.
        if (value == *field)
        {
            // Returning here releases the guard; an unchanged value sends nothing to the point
            // store and invalidates nothing.
            return;
        }
        m_uModified |= bit;
        *field = value;
        m_uChanged = 1;
        id = m_wId;
        visible = m_uVisible;
    }
    // The store gets the new value only after the model lock is released and only when the counter
    // is bound.
    if (id != UNBOUND)
    {
        With_Store(m_pModel, [&](CCurves* curves) {
            switch (limit)
            {
            case eLimitMin:
                curves->Set_Min(id, value);
                break;
            case eLimitMax:
                curves->Set_Max(id, value);
                break;
            case eLimitMinAlert:
                curves->Set_Alarm_Min(id, value);
                break;
            case eLimitMaxAlert:
                curves->Set_Alarm_Max(id, value);
                break;
            }
        });
    }
    // A visible counter's new range can change the graph's sections, so the model recomputes them;
    // a hidden one cannot.
    if (visible && m_pModel)
    {
        m_pModel->InvalidateSections();
    }
}

void CCounterItem::SetMin(double value)
{
    Set_Limit(eLimitMin, value);
}

void CCounterItem::SetMax(double value)
{
    Set_Limit(eLimitMax, value);
}

void CCounterItem::SetMinAlert(double value)
{
    Set_Limit(eLimitMinAlert, value);
}

void CCounterItem::SetMaxAlert(double value)
{
    Set_Limit(eLimitMaxAlert, value);
}

void CCounterItem::SetVisible(unsigned int visible)
{
    unsigned short id = UNBOUND;
    {
        CModelGuard guard(m_pLock);
        if (visible == m_uVisible)
        {
            // Setting the same value again marks nothing and calls nothing.
            return;
        }
        m_uModified |= eModVisible;
        m_uVisible = visible;
        m_uChanged = 1;
        id = m_wId;
    }
    // An unbound counter only records the flag; SetId applies it to the model and processor once
    // the counter is bound.
    if (id == UNBOUND || !m_pModel)
    {
        return;
    }
    if (visible)
    {
        m_pModel->ShowCounter(this);
    }
    else
    {
        m_pModel->HideCounter(this);
    }
    // The processor's switch for this id follows the visibility, on and off alike.
    if (CProcessor* processor = m_pModel->GetProcessor())
    {
        processor->Set_Counter_Enable(id, visible);
    }
}

void CCounterItem::SetEnable(unsigned int enable)
{
    CModelGuard guard(m_pLock);
    if (enable == m_uEnable)
    {
        // The stream property is written only when the requested value differs from the stored
        // flag.
        return;
    }
    m_uEnable = enable;
    Tz::IStreamEx* stream = m_pModel ? m_pModel->GetStreamEx() : nullptr;
    if (!stream)
    {
        // With no stream the new flag stays set but m_uChanged does not, so the row is not
        // repainted for it.
        return;
    }
    CProperty* group = nullptr;
    stream->Get_Prop(group);
    if (group)
    {
        // The provider files each counter's switch under the counter's name in the stream's own group.
        CProperty* property = nullptr;
        if (group->Get_SubItem(m_sName.toUtf8().constData(), property) && property)
        {
            const bool accepted = property->Get_Type() == CProperty::eInt &&
                                  property->Set_Value(static_cast<long long>(enable ? 1 : 0));
            // A property that is not an integer or refuses the value turns the flag back: asking
            // for 1 when it was 0 leaves 0.
            if (!accepted)
            {
                m_uEnable = enable ? 0 : 1;
            }
            property->Release();
        }
        group->Release();
    }
    // Reached also when no group or property exists, in which case the requested flag is kept.
    m_uChanged = 1;
}

// Reads the counter's switch from the stream's property group. The flag changes only when an
// integer property with that name is read; any nonzero value counts as 1, and m_uChanged is not
// touched.
void CCounterItem::UpdateEnableState()
{
    CModelGuard    guard(m_pLock);
    Tz::IStreamEx* stream = m_pModel ? m_pModel->GetStreamEx() : nullptr;
    if (!stream)
    {
        return;
    }
    CProperty* group = nullptr;
    stream->Get_Prop(group);
    if (!group)
    {
        return;
    }
    CProperty* property = nullptr;
    if (group->Get_SubItem(m_sName.toUtf8().constData(), property) && property)
    {
        long long value = 0;
        if (property->Get_Type() == CProperty::eInt && property->Get_Value(value))
        {
            m_uEnable = value != 0 ? 1 : 0;
        }
        property->Release();
    }
    group->Release();
}

void CCounterItem::SetSection(unsigned int section)
{
    {
        CModelGuard guard(m_pLock);
        // The Section column is written by the next Update, which repaints only a changed row.
        m_uChanged |= m_uSection != section ? 1 : 0;
        m_uSection = section;
    }
    // Asks the model to refresh the row after the lock is released.
    if (m_pModel)
    {
        m_pModel->EmitData(this, QVector<int>{Qt::DisplayRole});
    }
}

// Lets a caller mark fields as user-set without changing their values, so SetId keeps them.
void CCounterItem::AddModified(uint32_t bits)
{
    CModelGuard guard(m_pLock);
    m_uModified |= bits;
}

// The counter holds its own reference to the node: the old one is released and the new one gets
// Add_Ref, and the destructor releases it.
void CCounterItem::SetNode(Tz::IBNode* node)
{
    CModelGuard guard(m_pLock);
    if (m_pNode)
    {
        m_pNode->Release();
    }
    m_pNode = node;
    if (m_pNode)
    {
        m_pNode->Add_Ref();
    }
}

// Getters: each a copy taken under the lock, so the render thread never sees a value half written.
#define COUNTER_GETTER(type, name, field)                                                                          \
    type CCounterItem::name()                                                                                      \
    {                                                                                                              \
        CModelGuard guard(m_pLock);                                                                                \
        return field;                                                                                              \
    }

// GetMin and GetMax return the user or record range, not the window values, and GetAvg returns the
// total average; the window values have their own getters.
COUNTER_GETTER(unsigned short, GetId, m_wId)
COUNTER_GETTER(QString, GetFullName, m_sName)
COUNTER_GETTER(QString, GetFullUserName, m_sUserName)
COUNTER_GETTER(uint32_t, GetColor, m_uColor)
COUNTER_GETTER(QIcon*, GetIcon, m_pIcon)
COUNTER_GETTER(CCounterItemBase::eAlgo, GetAlgo, m_eAlgo)
COUNTER_GETTER(uint32_t, GetSection, m_uSection)
COUNTER_GETTER(uint32_t, GetVisible, m_uVisible)
COUNTER_GETTER(uint32_t, GetEnable, m_uEnable)
COUNTER_GETTER(double, GetMin, m_dbMin)
COUNTER_GETTER(double, GetMax, m_dbMax)
COUNTER_GETTER(double, GetMinAlert, m_dbMinAlert)
COUNTER_GETTER(double, GetMaxAlert, m_dbMaxAlert)
COUNTER_GETTER(double, GetMinWindow, m_dbMinWindow)
COUNTER_GETTER(double, GetMaxWindow, m_dbMaxWindow)
COUNTER_GETTER(double, GetAvgWindow, m_dbAvgWindow)
COUNTER_GETTER(double, GetAvg, m_dbAvgTotal)
COUNTER_GETTER(uint32_t, GetModified, m_uModified)

#undef COUNTER_GETTER

Tz::IBNode* CCounterItem::GetNode()
{
    // The returned node carries an extra reference for the caller, who has to Release it; the
    // counter keeps its own.
    CModelGuard guard(m_pLock);
    if (m_pNode)
    {
        m_pNode->Add_Ref();
    }
    return m_pNode;
}

QString CCounterItem::GetAlgoName(eAlgo algo)
{
    // Any value outside the three known algorithms is named "Unknown".
    switch (algo)
    {
    case eSimple:
        return QStringLiteral("Simple");
    case eRange:
        return QStringLiteral("Range");
    case eCyclogram:
        return QStringLiteral("Cyclogram");
    default:
        return QStringLiteral("Unknown");
    }
}

int CCounterItem::GetChildCount()
{
    // A counter with no scripts has no list and so no children.
    return m_pScripts ? static_cast<int>(m_pScripts->Get_Count()) : 0;
}

CCounterItemBase* CCounterItem::GetChild(int row)
{
    CModelGuard guard(m_pLock);
    if (!m_pScripts || row < 0 || row >= static_cast<int>(m_pScripts->Get_Count()))
    {
        return nullptr;
    }
    auto* cell = m_pScripts->Get_ByIndex(static_cast<uint32_t>(row));
    return cell ? cell->element : nullptr;
}

bool CCounterItem::PushChild(CCounterItemBase* child, CCounterItemBase*)
{
    // A counter takes only scripts as children, and before is ignored: scripts are always
    // appended.
    if (!child || child->GetType() != eScript)
    {
        return false;
    }
    CModelGuard guard(m_pLock);
    if (!m_pScripts)
    {
        // The list is created by the first script and, with std::nothrow, a failed allocation
        // returns false instead of throwing.
        m_pScripts = new (std::nothrow) CScriptsList(128);
        if (!m_pScripts)
        {
            return false;
        }
    }
    auto* cell = m_pScripts->Append(child);
    if (!cell)
    {
        return false;
    }
    m_uModified |= eModScripts;
    child->SetParent(this);
    // Appending makes the script the last row, so its row is known without renumbering.
    child->SetRow(static_cast<int>(m_pScripts->Get_Count()) - 1);
    child->SetEl(cell);
    return true;
}

bool CCounterItem::PullChild(CCounterItemBase* child)
{
    if (!child || child->GetType() != eScript)
    {
        return false;
    }
    CModelGuard guard(m_pLock);
    // The scripts are marked modified even when child is not found in the list.
    m_uModified |= eModScripts;
    bool found = false;
    if (m_pScripts)
    {
        for (auto* cell = m_pScripts->Get_Head(); cell; cell = cell->next)
        {
            if (cell->element == child)
            {
                child->SetRow(-1);
                child->SetEl(nullptr);
                m_pScripts->Cell_Release(cell, 1, 0);
                found = true;
                break;
            }
        }
        // An emptied list is deleted, so GetChildCount gives 0 and the Lua state reads unchecked.
        if (!m_pScripts->Get_Count())
        {
            delete m_pScripts;
            m_pScripts = nullptr;
        }
    }
    InvalidateChildsRows();
    return found;
}

void CCounterItem::UpdateChildsRows()
{
    CModelGuard guard(m_pLock);
    if (!m_uRowsInvalid)
    {
        return;
    }
    m_uRowsInvalid = 0;
    int row = 0;
    // Scripts are numbered in list order from 0.
    for (auto* cell = m_pScripts ? m_pScripts->Get_Head() : nullptr; cell; cell = cell->next)
    {
        cell->element->SetRow(row++);
    }
}

void CCounterItem::TakeScripts(CScriptsList& list)
{
    CModelGuard guard(m_pLock);
    if (m_pScripts)
    {
        // Each script is appended to the target list and its stored cell is pointed at the new
        // one, so a later pull there finds it.
        for (auto* cell = m_pScripts->Get_Head(); cell; cell = cell->next)
        {
            if (auto* moved = list.Append(cell->element))
            {
                cell->element->SetEl(moved);
            }
        }
        // The scripts now live in list; this counter keeps none of them and its own list is freed.
        m_pScripts->Clear(0);
        delete m_pScripts;
        m_pScripts = nullptr;
    }
    InvalidateChildsRows();
}

QVariant CCounterItem::GetData(int column)
{
    // Enable, Visible and Lua are shown as check states from GetChecked, so they carry no text;
    // columns outside 0..eColumnsCount-1 are empty as well.
    if (column < 0 || column >= eColumnsCount || (column >= eColEnable && column <= eColLua))
    {
        return QVariant();
    }
    CModelGuard guard(m_pLock);
    return QVariant(m_aColumns[column]);
}

QString CCounterItem::GetName()
{
    CModelGuard guard(m_pLock);
    return m_aColumns[eColName];
}

CCounterItemBase::eCheck CCounterItem::GetChecked(eColumns column)
{
    CModelGuard guard(m_pLock);
    switch (column)
    {
    case eColVisible:
        return m_uVisible ? eChecked : eUnchecked;
    case eColEnable:
        return m_uEnable ? eChecked : eUnchecked;
    // Any partial script makes the counter partial at once. Otherwise no checked script gives
    // unchecked, and all checked gives checked: 2 checked and 1 unchecked give ePartially.
    case eColLua:
    {
        if (!m_pScripts)
        {
            return eUnchecked;
        }
        uint32_t checked = 0;
        uint32_t unchecked = 0;
        for (auto* cell = m_pScripts->Get_Head(); cell; cell = cell->next)
        {
            switch (cell->element->GetChecked(eColLua))
            {
            case ePartially:
                return ePartially;
            case eChecked:
                checked++;
                break;
            case eUnchecked:
                unchecked++;
                break;
            default:
                break;
            }
        }
        if (!checked)
        {
            return eUnchecked;
        }
        return unchecked ? ePartially : eChecked;
    }
    default:
        return eNone;
    }
}

void CCounterItem::SetChecked(eColumns column, eCheck state)
{
    switch (column)
    {
    // Only eChecked turns the flag on; ePartially and eUnchecked both give 0. No guard is taken
    // here because SetVisible and SetEnable lock for themselves.
    case eColVisible:
        SetVisible(state == eChecked ? 1 : 0);
        break;
    case eColEnable:
        SetEnable(state == eChecked ? 1 : 0);
        break;
    case eColLua:
    {
        CModelGuard guard(m_pLock);
        // Each script is set to the same Lua state under the counter's lock.
        for (auto* cell = m_pScripts ? m_pScripts->Get_Head() : nullptr; cell; cell = cell->next)
        {
            cell->element->SetChecked(eColLua, state);
        }
        break;
    }
    default:
        break;
    }
}

// A counter has no cached state of its own. Only the Lua aggregate depends on its children, so
// only that one is cleared up the parent chain.
void CCounterItem::ClrChecked(eColumns column)
{
    if (column == eColLua && m_pParent)
    {
        m_pParent->ClrChecked(eColLua);
    }
}

void CCounterItem::Update()
{
    unsigned short id = UNBOUND;
    {
        CModelGuard guard(m_pLock);
        // Only the id is read under the lock; the record and the store's statistics are fetched
        // without it, because With_Store requires that.
        id = m_wId;
    }
    if (id == UNBOUND || !m_pModel)
    {
        return;
    }
    QLocale*               locale = m_pModel->GetLocale();
    Tz::stTelemetryCounter record;
    Read_Record(id, record);
    // When there is no point store, stat keeps these starting values; Value_Text shows the
    // ±DBL_MAX ones as the infinity sign.
    ICurves::sStat stat{DBL_MAX, 0, -DBL_MAX};
    With_Store(m_pModel, [&](CCurves* curves) { curves->Get_Stat(id, stat); });

    bool repaint = false;
    {
        CModelGuard guard(m_pLock);
        // The MinY and MaxY columns show the current limit, user-set or not, next to the range the
        // telemetry record gives.
        m_aColumns[eColMinY] = Pair_Text(locale, m_dbMin, record.dbRangeMin);
        m_aColumns[eColMaxY] = Pair_Text(locale, m_dbMax, record.dbRangeMax);
        const double totalMin = record.dbMin;
        const double totalMax = record.dbMax;
        const double totalAvg = record.dbAvg;
        // The texts are rebuilt only when the window or total value differs. The first call always
        // rebuilds them because the Start_Values fields differ from the fresh ones.
        if (stat.min != m_dbMinWindow || totalMin != m_dbMinTotal)
        {
            m_dbMinWindow = stat.min;
            m_dbMinTotal = totalMin;
            m_aColumns[eColMin] = Pair_Text(locale, m_dbMinWindow, m_dbMinTotal);
        }
        if (stat.max != m_dbMaxWindow || totalMax != m_dbMaxTotal)
        {
            m_dbMaxWindow = stat.max;
            m_dbMaxTotal = totalMax;
            m_aColumns[eColMax] = Pair_Text(locale, m_dbMaxWindow, m_dbMaxTotal);
        }
        if (stat.average != m_dbAvgWindow || totalAvg != m_dbAvgTotal)
        {
            m_dbAvgWindow = stat.average;
            m_dbAvgTotal = totalAvg;
            m_aColumns[eColAvg] = Pair_Text(locale, m_dbAvgWindow, m_dbAvgTotal);
        }
        const qulonglong samples = record.qwSamples;
        m_aColumns[eColCount] = locale ? locale->toString(samples) : QString::number(samples);
        // A hidden counter shows "-" instead of a section number.
        m_aColumns[eColSection] = m_uVisible ? QString::number(m_uSection) : QStringLiteral("-");

        const double statistics[3] = {stat.min, stat.average, stat.max};
        // Compares raw bytes: Read_Record zeroes the whole record first, so unused bytes compare
        // equal. Any new sample, statistic or flagged change causes a repaint.
        repaint = m_uChanged || memcmp(&record, &m_sLast, sizeof(record)) != 0 ||
                  memcmp(statistics, m_aLastStat, sizeof(statistics)) != 0;
        if (repaint)
        {
            // Saved only on repaint, so the next call compares against what was last shown.
            memcpy(&m_sLast, &record, sizeof(record));
            memcpy(m_aLastStat, statistics, sizeof(statistics));
            m_uChanged = 0;
        }
    }
    if (repaint)
    {
        // The model is told after the lock is released, so the view can read the row through the
        // guarded getters.
        m_pModel->EmitData(this, QVector<int>{Qt::DisplayRole});
    }
}
