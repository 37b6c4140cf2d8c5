/*
 * Keeps the counters tree for Qt views, a table of bound counters by id, a list of counters loaded
 * from settings but not bound yet, and the list of visible counters dealt into drawing sections.
 * Push files a bound counter under groups made from its "/"-separated user name, in sorted place,
 * and Pull unlinks it and prunes the groups it leaves empty. Row notices are sent around each
 * change unless LockSignals turned them off. The visible list is put in tree order and dealt into
 * sections lazily, when marked stale, and RemapScales then builds the Y-axis label texts that
 * GetScale hands out. Methods that call one another each take m_cLock again, as
 * GetVisibleItemsCount and RemapSections do.
 */
#include "qcountersmodel.h"

#include "Shared/Text.h"

#include <QThread>

#include <cstring>
#include <vector>

// Traces only when a trace object was given, under the module handle registered in the
// constructor, with the line, file and function of the call site.
#define MODEL_LOG(level, ...)                                                                                      \
    do                                                                                                             \
    {                                                                                                              \
        if (m_pTrace)                                                                                              \
        {                                                                                                          \
            m_pTrace->Trace(0, (level), m_pModule, static_cast<uint16_t>(__LINE__), __FILE__, __FUNCTION__,        \
                            __VA_ARGS__);                                                                          \
        }                                                                                                          \
    } while (0)

// Holds a reference on the trace until the destructor. The root group never gets a row: it stands
// for the invalid index.
CCountersModel::CCountersModel(IK3_Trace* trace, QObject* parent)
    : QAbstractItemModel(parent)
    , m_pTrace(trace)
    , m_cIcons(64, 8)
    , m_cIds(4096, 4096, nullptr)
    , m_aSections{}
    , m_cLocale(QLocale::Russian, QLocale::Russia)
{
    if (m_pTrace)
    {
        m_pTrace->Add_Ref();
        m_pTrace->Register_Module("Tel/Vwr/Model", &m_pModule);
    }
    m_pRoot = new CCounterItemsGroup(QStringLiteral("Root"), nullptr);
}

CCountersModel::~CCountersModel()
{
    // Passing nulls drops the references held on the storage reader, the telemetry reader and the
    // stream.
    Setup(nullptr, nullptr, nullptr, nullptr, nullptr);
    {
        CModelGuard guard(&m_cLock);
        // Counters that were loaded but never claimed belong to the model and are deleted here.
        // The visible list only points at counters in the tree, so it is just emptied.
        for (auto* cell = m_cLoaded.Get_Head(); cell; cell = cell->next)
        {
            delete cell->element;
        }
        m_cLoaded.Clear(0);
        m_cVisible.Clear(0);
        delete m_pRoot;
        m_pRoot = nullptr;
    }
    if (m_pTrace)
    {
        m_pTrace->Release();
    }
}

// Releases the old references before it takes the new ones. The processor and renderer pointers
// are stored without any reference counting.
void CCountersModel::Setup(Tz::IStorageReader* storage, Tz::ITelemetryReader* telemetry, CProcessor* processor,
                           IRenderer* renderer, Tz::IStreamEx* stream)
{
    CModelGuard guard(&m_cLock);
    if (m_pStorageReader)
    {
        m_pStorageReader->Release();
    }
    if (m_pTelemetryReader)
    {
        m_pTelemetryReader->Release();
    }
    if (m_pStream)
    {
        m_pStream->Release();
    }
    m_pStorageReader = storage;
    m_pTelemetryReader = telemetry;
    m_pProcessor = processor;
    m_pRenderer = renderer;
    m_pStream = stream;
    if (m_pStorageReader)
    {
        m_pStorageReader->Add_Ref();
    }
    if (m_pTelemetryReader)
    {
        m_pTelemetryReader->Add_Ref();
    }
    if (m_pStream)
    {
        m_pStream->Add_Ref();
    }
}

// Nonzero stops Push and Pull from sending row insert and remove notices.
void CCountersModel::LockSignals(unsigned int on)
{
    CModelGuard guard(&m_cLock);
    m_uSignalsLocked = on;
}

CCounterItem* CCountersModel::GetItemById(unsigned short id)
{
    CModelGuard    guard(&m_cLock);
    // A null slot gives nullptr, the same as an id with no counter.
    CCounterItem** slot = m_cIds.Slot(id);
    return slot ? *slot : nullptr;
}

uint16_t CCountersModel::GetMaxId()
{
    CModelGuard guard(&m_cLock);
    // One past the highest id that Push filed, or 0 when none was filed.
    return m_wMaxId;
}

// ------------------------------------------------------------------------------------------------------------
// Filing counters

QModelIndex CCountersModel::Parent_Index(CCounterItemBase* group) const
{
    // Top-level groups have the invalid index as their parent, as Qt expects.
    return group == m_pRoot ? QModelIndex() : CreateIndex(group, 0);
}

// The row comes from GetRow, which lets the parent renumber its children first.
QModelIndex CCountersModel::CreateIndex(CCounterItemBase* item, int column) const
{
    if (!item || item == m_pRoot)
    {
        return QModelIndex();
    }
    return createIndex(item->GetRow(), column, item);
}

// Binary search over a linked child list sorted by name. It returns the child whose name is equal
// (case-sensitive compare), else the first child that sorts after the name, or nullptr when the
// name sorts after them all; Push uses the result as the "before" node. Example over A, C, E:
// searching for D probes A, then C, and ends on E; searching for F runs past E and gives nullptr;
// searching for B probes A, then C, and gives C.
CCounterItemBase* CCountersModel::GetNextSortedItem(CCountersIterator* iterator, const QString& name)
{
    const uint32_t count = iterator ? iterator->GetCount() : 0;
    if (!count)
    {
        return nullptr;
    }
    void*    start = iterator->GetFirstEl();
    uint32_t span = count;
    uint32_t step = count / 2;
    void*    candidate = nullptr;
    for (;;)
    {
        if (step == 0)
        {
            candidate = start;
            break;
        }
        // The probe is the last of the first step cells counted from start.
        void*       probe = iterator->GetNextEl(start, step - 1);
        const int   order = name.compare(iterator->GetItem(probe)->GetName());
        // The name sorts after the probe, so the first half, probe included, is dropped.
        if (order > 0)
        {
            start = iterator->GetNextEl(probe);
            span -= step;
            step = span / 2;
        }
        else if (order == 0)
        {
            return iterator->GetItem(probe);
        }
        else if (step == 1)
        {
            candidate = start;
            break;
        }
        else
        {
            // The name sorts before the probe, so only the first half is kept.
            span = step;
            step /= 2;
        }
    }
    // The search can stop on a cell it never compared, and that cell may sort before the name; in
    // that case it steps to the next cell, which may be null.
    if (candidate && iterator->GetItem(candidate)->GetName().compare(name) < 0)
    {
        candidate = iterator->GetNextEl(candidate);
    }
    return iterator->GetItem(candidate);
}

// An unbound counter waits in the loaded list until PullLoaded claims it by name. A bound counter
// is refused when it is filed already or when its id slot holds another counter.
void CCountersModel::Push(CCounterItem* item)
{
    if (!item)
    {
        return;
    }
    CModelGuard    guard(&m_cLock);
    const uint16_t id = item->GetId();
    if (id == CCounterItem::UNBOUND)
    {
        if (!m_cLoaded.Append(item))
        {
            MODEL_LOG(EK3TRACE_LEVEL_ERROR, "[%p] No memory to keep a loaded counter", static_cast<void*>(this));
        }
        return;
    }
    if (item->GetParent())
    {
        MODEL_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Counter %d is filed already", static_cast<void*>(this),
                  static_cast<int>(id));
        return;
    }
    CCounterItem** slot = m_cIds.Slot(id);
    if (!slot)
    {
        MODEL_LOG(EK3TRACE_LEVEL_ERROR, "[%p] No memory for counter id %d", static_cast<void*>(this),
                  static_cast<int>(id));
        return;
    }
    if (*slot && *slot != item)
    {
        MODEL_LOG(EK3TRACE_LEVEL_ERROR, "[%p] Counter id %d has an item already", static_cast<void*>(this),
                  static_cast<int>(id));
        return;
    }
    // The largest id that can get here is 0xFFFE, because 0xFFFF means unbound, so id + 1 fits in
    // 16 bits.
    if (m_wMaxId <= id)
    {
        m_wMaxId = static_cast<uint16_t>(id + 1);
    }
    *slot = item;

    // For "Net/Rx/Bytes" the groups "Net" and then "Rx" are found or made, and the counter goes
    // under "Rx". A name with no "/" goes straight under the root. Empty parts are kept, so "a//b"
    // makes a group with an empty name.
    const QStringList   parts = item->GetFullUserName().split(QLatin1Char('/'), Qt::KeepEmptyParts);
    CCounterItemsGroup* group = m_pRoot;
    for (int i = 0; i + 1 < parts.size(); i++)
    {
        const QString&      part = parts[i];
        const uint32_t      hash = Name_Hash(part);
        CCounterItemsGroup* found = nullptr;
        CCountersIterator*  groups = group->GetChildsIterator(CCounterItemBase::eGroup);
        for (CCounterItemBase* child = groups->GetFirst(); child; child = groups->GetNext())
        {
            // The hash test comes first, so the case-insensitive name compare only runs for names
            // with the same hash.
            if (child->GetHash() == hash && child->GetName().compare(part, Qt::CaseInsensitive) == 0)
            {
                found = static_cast<CCounterItemsGroup*>(child);
                break;
            }
        }
        if (!found)
        {
            CCounterItemBase* next = GetNextSortedItem(groups, part);
            // Rows number a group's subgroups first and its counters after them. A group that
            // sorts after every existing group therefore takes the row right after the last group.
            const int         row = next ? next->GetRow() : group->GetChildCount(CCounterItemBase::eGroup);
            found = new CCounterItemsGroup(part, nullptr);
            if (!m_uSignalsLocked)
            {
                // The row is computed before the insert, and Qt needs the notice to wrap the
                // change itself.
                beginInsertRows(Parent_Index(group), row, row);
            }
            group->PushChild(found, next);
            if (!m_uSignalsLocked)
            {
                endInsertRows();
            }
        }
        // Iterators are heap objects and have to be given back with Release.
        groups->Release();
        group = found;
    }

    CCountersIterator* counters = group->GetChildsIterator(CCounterItemBase::eCounter);
    CCounterItemBase*  next = GetNextSortedItem(counters, item->GetName());
    counters->Release();
    // With no later counter, the new counter goes at the end, past every group and counter.
    const int row = next ? next->GetRow() : group->GetChildCount();
    if (!m_uSignalsLocked)
    {
        beginInsertRows(Parent_Index(group), row, row);
    }
    group->PushChild(item, next);
    if (!m_uSignalsLocked)
    {
        endInsertRows();
    }
}

// Hides the counter first, even when it is not in the tree. Then it removes it and each group this
// leaves empty, going up. Removed groups are deleted, but the counter itself is not.
void CCountersModel::Pull(CCounterItem* item)
{
    if (!item)
    {
        return;
    }
    CModelGuard guard(&m_cLock);
    HideCounter(item);
    CCounterItemBase* parent = item->GetParent();
    if (!parent || parent->GetType() != CCounterItemBase::eGroup || !item->GetEl())
    {
        return;
    }
    auto*             group = static_cast<CCounterItemsGroup*>(parent);
    CCounterItemBase* child = item;
    for (;;)
    {
        // The row is read before PullChild clears it.
        const int row = child->GetRow();
        if (!m_uSignalsLocked)
        {
            beginRemoveRows(Parent_Index(group), row, row);
        }
        group->PullChild(child);
        if (!m_uSignalsLocked)
        {
            endRemoveRows();
        }
        if (child != item)
        {
            delete child;
        }
        // An emptied group goes too, up to (not including) the root.
        CCounterItemBase* up = group->GetParent();
        // Stops at the root, at a group that still has children, or at a parent that is not a
        // group.
        if (group == m_pRoot || group->GetChildCount() || !up || up->GetType() != CCounterItemBase::eGroup)
        {
            break;
        }
        child = group;
        group = static_cast<CCounterItemsGroup*>(up);
    }
}

// Adds a script node as the last child of the counter. The notice goes out only when the counter
// is in the tree, since otherwise it has no index. Afterwards the counter is asked to clear its
// Lua column state.
void CCountersModel::Push(CCounterItem* counter, CCounterItemBase* shell)
{
    if (!counter || !shell || shell->GetType() != CCounterItemBase::eScript)
    {
        return;
    }
    CModelGuard guard(&m_cLock);
    const bool  announce = !m_uSignalsLocked && counter->GetParent();
    const int   row = counter->GetChildCount();
    if (announce)
    {
        beginInsertRows(CreateIndex(counter, 0), row, row);
    }
    counter->PushChild(shell, nullptr);
    if (announce)
    {
        endInsertRows();
    }
    counter->ClrChecked(CCounterItemBase::eColLua);
}

void CCountersModel::Pull(CCounterItemBase* shell)
{
    if (!shell || shell->GetType() != CCounterItemBase::eScript)
    {
        return;
    }
    CModelGuard       guard(&m_cLock);
    CCounterItemBase* parent = shell->GetParent();
    if (!parent || parent->GetType() != CCounterItemBase::eCounter)
    {
        return;
    }
    auto*      counter = static_cast<CCounterItem*>(parent);
    // A node without a cell is not linked in, so no row is announced for it.
    const bool announce = !m_uSignalsLocked && counter->GetParent() && shell->GetEl();
    const int  row = shell->GetRow();
    if (announce)
    {
        beginRemoveRows(CreateIndex(counter, 0), row, row);
    }
    counter->PullChild(shell);
    if (announce)
    {
        endRemoveRows();
    }
    counter->ClrChecked(CCounterItemBase::eColLua);
}

// The first loaded counter whose full name matches, case-insensitively and after the hash test,
// leaves the list and passes to the caller. Gives nullptr when none matches.
CCounterItem* CCountersModel::PullLoaded(const QString& name)
{
    CModelGuard    guard(&m_cLock);
    const uint32_t hash = Name_Hash(name);
    for (auto* cell = m_cLoaded.Get_Head(); cell; cell = cell->next)
    {
        CCounterItem* item = cell->element;
        if (item->GetHash() == hash && item->GetFullName().compare(name, Qt::CaseInsensitive) == 0)
        {
            m_cLoaded.Cell_Release(cell, 1, 0);
            return item;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------------------------------------------------------
// Visible list and row notices

void CCountersModel::Mark_Sections_Stale()
{
    m_uSectionsValid = 0;
    // LABELS can never equal the clamped line count in RemapScales, whose largest value is LABELS
    // - 1, so the labels are rebuilt on the next call.
    m_uLines = LABELS;
}

void CCountersModel::ShowCounter(CCounterItem* item)
{
    if (!item)
    {
        return;
    }
    CModelGuard guard(&m_cLock);
    // A counter that is shown already is not added again. New counters go at the end, and
    // RemapSections puts the list back in order.
    for (auto* cell = m_cVisible.Get_Head(); cell; cell = cell->next)
    {
        if (cell->element == item)
        {
            return;
        }
    }
    if (!m_cVisible.Append(item))
    {
        MODEL_LOG(EK3TRACE_LEVEL_ERROR, "[%p] No memory to show a counter", static_cast<void*>(this));
    }
    Mark_Sections_Stale();
}

void CCountersModel::HideCounter(CCounterItem* item)
{
    CModelGuard guard(&m_cLock);
    for (auto* cell = m_cVisible.Get_Head(); cell; cell = cell->next)
    {
        if (cell->element == item)
        {
            m_cVisible.Cell_Release(cell, 1, 0);
            break;
        }
    }
    // Marks the sections stale even when the counter was not in the list.
    Mark_Sections_Stale();
}

void CCountersModel::InvalidateSections()
{
    CModelGuard guard(&m_cLock);
    Mark_Sections_Stale();
}

void CCountersModel::Emit_Row(CCounterItemBase* item, const QVector<int>& roles)
{
    // Only nodes placed in the tree have a row the views know.
    if (!item->GetParent())
    {
        return;
    }
    const int row = item->GetRow();
    // Covers every column of the row.
    emit dataChanged(createIndex(row, 0, item), createIndex(row, CCounterItemBase::eColumnsCount - 1, item), roles);
}

void CCountersModel::EmitData(CCounterItemBase* item, const QVector<int>& roles)
{
    if (!item)
    {
        return;
    }
    // On the model's own thread the notice goes out at once with the requested roles. A posted
    // notice carries only DisplayRole, and a node that is not a counter gets no notice from other
    // threads.
    if (QThread::currentThread() == thread())
    {
        Emit_Row(item, roles);
        return;
    }
    // Off the model's thread no signal is emitted: the change goes to the model's thread by id, where the
    // counter is looked up again (it may be gone by then).
    if (item->GetType() == CCounterItemBase::eCounter)
    {
        const unsigned short id = static_cast<CCounterItem*>(item)->GetId();
        QMetaObject::invokeMethod(this, [this, id] { Emit_Posted(id); }, Qt::QueuedConnection);
    }
}

void CCountersModel::Emit_Posted(unsigned short id)
{
    CModelGuard   guard(&m_cLock);
    // Checks the capacity and calls Get, so a stale id finds nothing.
    CCounterItem* item = id < m_cIds.Get_Capacity() ? m_cIds.Get(id) : nullptr;
    if (item)
    {
        Emit_Row(item, QVector<int>{Qt::DisplayRole});
    }
}

// A group's check box governs everything below it, so each level gets one notice spanning its
// groups, then each subgroup is walked in turn, then one notice spans its counters. This relies on
// groups and counters each taking consecutive rows.
void CCountersModel::EmitCheckBoxSignal(CCountersIterator* groups, CCountersIterator* counters, int column, int role)
{
    const QVector<int> roles{role};
    if (groups && groups->GetCount())
    {
        emit dataChanged(CreateIndex(groups->GetFirst(), column), CreateIndex(groups->GetLast(), column), roles);
        for (CCounterItemBase* child = groups->GetFirst(); child; child = groups->GetNext())
        {
            auto*              group = static_cast<CCounterItemsGroup*>(child);
            CCountersIterator* subgroups = group->GetChildsIterator(CCounterItemBase::eGroup);
            CCountersIterator* subcounters = group->GetChildsIterator(CCounterItemBase::eCounter);
            EmitCheckBoxSignal(subgroups, subcounters, column, role);
            subgroups->Release();
            subcounters->Release();
        }
    }
    if (counters && counters->GetCount())
    {
        emit dataChanged(CreateIndex(counters->GetFirst(), column), CreateIndex(counters->GetLast(), column), roles);
    }
}

// ------------------------------------------------------------------------------------------------------------
// QAbstractItemModel

CCounterItemBase* CCountersModel::Item(const QModelIndex& index) const
{
    // The invalid index maps to the root, so top-level queries reach the root's children.
    return index.isValid() ? static_cast<CCounterItemBase*>(index.internalPointer()) : m_pRoot;
}

QModelIndex CCountersModel::index(int row, int column, const QModelIndex& parent) const
{
    if (!hasIndex(row, column, parent))
    {
        return QModelIndex();
    }
    CModelGuard       guard(const_cast<CLock*>(&m_cLock));
    CCounterItemBase* item = Item(parent);
    // Script nodes have no children.
    if (item->GetType() == CCounterItemBase::eScript)
    {
        return QModelIndex();
    }
    CCounterItemBase* child = item->GetChild(row);
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex CCountersModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
    {
        return QModelIndex();
    }
    CModelGuard       guard(const_cast<CLock*>(&m_cLock));
    CCounterItemBase* parent = Item(index)->GetParent();
    // Items directly under the root get the invalid index as their parent.
    if (!parent || parent == m_pRoot)
    {
        return QModelIndex();
    }
    return createIndex(parent->GetRow(), 0, parent);
}

int CCountersModel::rowCount(const QModelIndex& parent) const
{
    // Only column 0 carries children, as Qt's tree views expect.
    if (parent.column() > 0)
    {
        return 0;
    }
    CModelGuard guard(const_cast<CLock*>(&m_cLock));
    return Item(parent)->GetChildCount();
}

int CCountersModel::columnCount(const QModelIndex& parent) const
{
    // Takes no lock: it only asks for the node's column count.
    return Item(parent)->GetColumnCount();
}

QVariant CCountersModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
    {
        return QVariant();
    }
    CCounterItemBase* item = Item(index);
    const int         column = index.column();
    switch (role)
    {
    case Qt::DisplayRole:
        return item->GetData(column);
    case Qt::DecorationRole:
        // Only counters have an icon, and only in the name column.
        if (column == CCounterItemBase::eColName && item->GetType() == CCounterItemBase::eCounter)
        {
            if (QIcon* icon = static_cast<CCounterItem*>(item)->GetIcon())
            {
                return *icon;
            }
        }
        return QVariant();
    case Qt::CheckStateRole:
        if (column >= CCounterItemBase::eColEnable && column <= CCounterItemBase::eColLua)
        {
            // Maps the reversed eCheck order onto Qt's states. eNone gives no value, so that cell
            // shows no box.
            switch (item->GetChecked(static_cast<CCounterItemBase::eColumns>(column)))
            {
            case CCounterItemBase::eChecked:
                return Qt::Checked;
            case CCounterItemBase::ePartially:
                return Qt::PartiallyChecked;
            case CCounterItemBase::eUnchecked:
                return Qt::Unchecked;
            default:
                return QVariant();
            }
        }
        return QVariant();
    default:
        return QVariant();
    }
}

// Only check-state edits are taken. After the node is set, it sends notices for that cell, for
// every node below a group, and for each ancestor up the chain, whose states come from their
// children. Then it asks the renderer to redraw.
bool CCountersModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::CheckStateRole)
    {
        return false;
    }
    CCounterItemBase*                item = Item(index);
    const auto                       column = static_cast<CCounterItemBase::eColumns>(index.column());
    const int                        requested = value.toInt();
    const CCounterItemBase::eCheck   current = item->GetChecked(column);
    CCounterItemBase::eCheck         state = CCounterItemBase::eNone;
    // A click on a partly checked box clears it, so the requested Checked becomes eUnchecked. A
    // request for PartiallyChecked is refused with false.
    if (current == CCounterItemBase::ePartially && requested == Qt::Checked)
    {
        // A click on a partly checked box clears it.
        state = CCounterItemBase::eUnchecked;
    }
    else if (requested == Qt::Checked)
    {
        state = CCounterItemBase::eChecked;
    }
    else if (requested == Qt::Unchecked)
    {
        state = CCounterItemBase::eUnchecked;
    }
    else
    {
        return false;
    }
    item->SetChecked(column, state);
    const QVector<int> roles{Qt::CheckStateRole};
    const QModelIndex  changed = CreateIndex(item, column);
    emit dataChanged(changed, changed, roles);
    if (item->GetType() == CCounterItemBase::eGroup)
    {
        auto*              group = static_cast<CCounterItemsGroup*>(item);
        CCountersIterator* groups = group->GetChildsIterator(CCounterItemBase::eGroup);
        CCountersIterator* counters = group->GetChildsIterator(CCounterItemBase::eCounter);
        EmitCheckBoxSignal(groups, counters, column, Qt::CheckStateRole);
        groups->Release();
        counters->Release();
    }
    for (CCounterItemBase* ancestor = item->GetParent(); ancestor; ancestor = ancestor->GetParent())
    {
        // Every ancestor drops its cached state, the root included. The root has no index, so it
        // gets no notice.
        ancestor->ClrChecked(column);
        if (ancestor != m_pRoot)
        {
            const QModelIndex above = CreateIndex(ancestor, column);
            emit dataChanged(above, above, roles);
        }
    }
    if (m_pRenderer)
    {
        m_pRenderer->Render(0);
    }
    return true;
}

QVariant CCountersModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display text for columns 0 to 11 is given.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= CCounterItemBase::eColumnsCount)
    {
        return QVariant();
    }
    return CCounterItemBase::GetHeader(section);
}

Qt::ItemFlags CCountersModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
    {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags flags = QAbstractItemModel::flags(index) | Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Only the Enable, Visible and Lua columns have check boxes.
    if (index.column() >= CCounterItemBase::eColEnable && index.column() <= CCounterItemBase::eColLua)
    {
        flags |= Qt::ItemIsUserCheckable;
    }
    return flags;
}

// ------------------------------------------------------------------------------------------------------------
// Sections and Y-axis labels

uint32_t CCountersModel::GetVisibleItemsCount()
{
    CModelGuard guard(&m_cLock);
    // Putting the list in order first makes the count and the indices match the tree order.
    RemapSections();
    return m_cVisible.Get_Count();
}

CCounterItem* CCountersModel::GetVisibleItem(unsigned long index)
{
    CModelGuard guard(&m_cLock);
    RemapSections();
    if (index >= m_cVisible.Get_Count())
    {
        return nullptr;
    }
    auto* cell = m_cVisible.Get_ByIndex(static_cast<uint32_t>(index));
    return cell ? cell->element : nullptr;
}

void CCountersModel::SetSectionsCount(unsigned int count)
{
    CModelGuard guard(&m_cLock);
    // The count is capped at MAX_SECTIONS. A count of 0 puts every counter in section 1 and
    // reports 0 sections in use.
    m_uMaxSections = count < MAX_SECTIONS ? count : MAX_SECTIONS;
    m_uSectionsValid = 0;
}

uint32_t CCountersModel::GetSectionsCount()
{
    CModelGuard guard(&m_cLock);
    return m_uSectionsInUse;
}

// Does nothing while the sections are valid. Otherwise it empties the visible list, records each
// counter's row path, puts the counters back in tree order, and deals consecutive runs of them
// into sections.
void CCountersModel::RemapSections()
{
    CModelGuard guard(&m_cLock);
    if (m_uSectionsValid)
    {
        return;
    }
    const uint32_t count = m_cVisible.Get_Count();
    if (!count)
    {
        m_uSectionsValid = 1;
        // An empty list still counts one section in use.
        m_uSectionsInUse = 1;
        return;
    }

    // Tree order: each counter's row path from the root down, compared element by element.
    struct stTreeMap
    {
        CRows         rows;
        CCounterItem* item;
    };
    std::vector<stTreeMap*> records;
    records.reserve(count);
    while (auto* cell = m_cVisible.Get_Head())
    {
        auto* record = new stTreeMap();
        record->item = cell->element;
        for (CCounterItemBase* node = record->item; node; node = node->GetParent())
        {
            record->rows.Add_After(nullptr, node->GetRow());
        }
        records.push_back(record);
        m_cVisible.Cell_Release(cell, 1, 0);
    }
    while (!records.empty())
    {
        // Selection sort: each pass finds the smallest row path and appends its counter, so n
        // counters take about n²/2 path compares. When one path is a prefix of another, the
        // counter found first wins.
        size_t best = 0;
        for (size_t j = 1; j < records.size(); j++)
        {
            auto* a = records[j]->rows.Get_Head();
            auto* b = records[best]->rows.Get_Head();
            for (; a && b; a = a->next, b = b->next)
            {
                if (a->element != b->element)
                {
                    if (a->element < b->element)
                    {
                        best = j;
                    }
                    break;
                }
            }
        }
        m_cVisible.Append(records[best]->item);
        delete records[best];
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(best));
    }

    // Deals runs of count / sections counters. Example: 10 counters over 3 sections gives runs of
    // 3 in sections 1, 2 and 3, and the tenth wraps to section 1. With 2 counters over 3 sections,
    // the run is 1 and 2 sections are in use.
    uint32_t per = m_uMaxSections ? count / m_uMaxSections : 1;
    per = per ? per : 1;
    uint32_t section = 1;
    uint32_t dealt = 0;
    // A null element ends the dealing.
    for (auto* cell = m_cVisible.Get_Head(); cell && cell->element; cell = cell->next)
    {
        cell->element->SetSection(section);
        if (++dealt == per)
        {
            dealt = 0;
            section = section + 1 > m_uMaxSections ? 1 : section + 1;
        }
    }
    m_uSectionsValid = 1;
    m_uSectionsInUse = m_uMaxSections < count ? m_uMaxSections : count;
}

// Builds a text of at most seven characters. A value between -1 and 1 gets one decimal. Otherwise
// a unit is chosen by dividing by powers of 1024, so 5000 gives "4.9k". Values of 1024 to the
// sixth power or more stay "?".
void CCountersModel::Label(char (&text)[8], double value)
{
    strcpy(text, "?");
    if (value > -1 && value < 1)
    {
        PSPrint(text, sizeof(text), "%.01f", value);
        return;
    }
    struct sUnit
    {
        double      scale;
        double      divisor;
        const char* suffix;
    };
    static const sUnit units[] = {{1.0 / 1024, 1, ""},
                                  {1.0 / (1024.0 * 1024), 1024, "k"},
                                  {1.0 / (1024.0 * 1024 * 1024), 1024.0 * 1024, "M"},
                                  {1.0 / (1024.0 * 1024 * 1024 * 1024), 1024.0 * 1024 * 1024, "G"},
                                  {1.0 / (1024.0 * 1024 * 1024 * 1024 * 1024), 1024.0 * 1024 * 1024 * 1024, "T"},
                                  {1.0 / (1024.0 * 1024 * 1024 * 1024 * 1024 * 1024),
                                   1024.0 * 1024 * 1024 * 1024 * 1024, "P"}};
    for (const sUnit& unit : units)
    {
        const double scaled = value * unit.scale;
        // value * scale is between -1 and 1 exactly when the value is below the next power of
        // 1024, so the smallest fitting unit wins.
        if (scaled > -1 && scaled < 1)
        {
            char full[64];
            // Cutting "-1000.0k" to seven characters would drop the unit; such a text loses its decimals instead.
            if (PSPrint(full, sizeof(full), "%.01f%s", value / unit.divisor, unit.suffix) > 7)
            {
                // Example: -1048000 in "k" gives "-1023.4k", eight characters, so it becomes
                // "-1023k".
                PSPrint(full, sizeof(full), "%.0f%s", value / unit.divisor, unit.suffix);
            }
            PSPrint(text, sizeof(text), "%s", full);
            return;
        }
    }
}

void CCountersModel::RemapScales(unsigned int lines)
{
    CModelGuard    guard(&m_cLock);
    // The line count is held to 1..LABELS-1, and each section gets n + 1 labels, from its min up
    // to its max.
    const uint32_t n = lines == 0 ? 1 : (lines > LABELS - 1 ? LABELS - 1 : lines);
    if (n == m_uLines && m_uSectionsValid)
    {
        return;
    }
    if (!m_uSectionsValid)
    {
        RemapSections();
    }
    // Clears every section's counts and labels, so unused sections give empty label texts.
    memset(m_aSections, 0, sizeof(m_aSections));
    for (auto* cell = m_cVisible.Get_Head(); cell; cell = cell->next)
    {
        CCounterItem* item = cell->element;
        if (!item)
        {
            continue;
        }
        const uint32_t section = item->GetSection();
        // Sections are numbered from 1, and their records from 0.
        if (section < 1 || section > MAX_SECTIONS)
        {
            MODEL_LOG(EK3TRACE_LEVEL_ERROR, "[%p] l_szSection is out of range", static_cast<void*>(this));
            continue;
        }
        sSection&    record = m_aSections[section - 1];
        const double min = item->GetMin();
        const double max = item->GetMax();
        if (record.counters == 0)
        {
            // Example: min 0, max 100 and 4 lines give a step of 25 and the labels "0.0", "25.0",
            // "50.0", "75.0" and "100.0".
            const double step = (max - min) / n;
            record.counters = 1;
            record.max = max;
            record.min = min;
            for (uint32_t i = 0; i <= n; i++)
            {
                Label(record.labels[i], min + i * step);
            }
        }
        else if (max == record.max && min == record.min)
        {
            record.counters++;
        }
        else
        {
            // Counters in one section with different ranges share no scale, so every label becomes
            // "-".
            for (uint32_t i = 0; i <= n; i++)
            {
                strcpy(record.labels[i], "-");
            }
        }
    }
    m_uLines = n;
}

// The section here is zero-based: a counter in section s has its labels at s - 1. Out of range
// gives nullptr.
const char* CCountersModel::GetScale(unsigned int section, unsigned int line)
{
    CModelGuard guard(&m_cLock);
    if (section >= MAX_SECTIONS || line >= LABELS)
    {
        return nullptr;
    }
    return m_aSections[section].labels[line];
}
