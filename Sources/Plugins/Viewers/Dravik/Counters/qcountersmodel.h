// The item model behind the counters tree. It owns the tree of counter nodes (groups from the user names split at
// "/", counters, their scripts), the id table, the counters loaded from a session before the stream reported them,
// and the visible list with its sections and Y-axis labels, all under one recursive lock that every counter node
// also takes as its own. The GUI thread changes the structure; the render thread deals sections and reads labels.
#pragma once

#include "ICountersModel.h"
#include "Vector.h"
#include "qcounteritem.h"

#include "K3.h"
#include "Shared/Lists.h"
#include "Shared/Lock.h"

#include <QAbstractItemModel>
#include <QLocale>

#include <cstdint>

class CCountersModel : public QAbstractItemModel, public ICountersModel
{
public:
    static constexpr uint32_t MAX_SECTIONS = 50;
    static constexpr uint32_t LABELS = 11;

    // A row path from the root down to a node; the list holds plain values.
    class CRows : public CListPool<int>
    {
    public:
        CRows()
            : CListPool<int>(16)
        {
        }
        ~CRows() override { Clear(0); }
        int Data_Release(int) override { return 1; }
    };

    // Lists that only refer to their counters: the owner decides when a counter is destroyed.
    class CItems : public CListPool<CCounterItem*>
    {
    public:
        CItems()
            : CListPool<CCounterItem*>(32)
        {
        }
        ~CItems() override { Clear(0); }
        int Data_Release(CCounterItem*) override { return 1; }
    };

    CCountersModel(IK3_Trace* trace, QObject* parent);
    ~CCountersModel() override;

    // ICountersModel
    Tz::IBNode*           GetNode() override { return nullptr; }
    Tz::IStorageReader*   GetStorageReader() override { return m_pStorageReader; }
    Tz::ITelemetryReader* GetTelemetryReader() override { return m_pTelemetryReader; }
    Tz::IStreamEx*        GetStreamEx() override { return m_pStream; }
    CProcessor*           GetProcessor() override { return m_pProcessor; }
    IRenderer*            GetRenderer() override { return m_pRenderer; }
    CCounterIcons*        GetIcons() override { return &m_cIcons; }
    void                  Push(CCounterItem* item) override;
    void                  Pull(CCounterItem* item) override;
    // Script nodes (type 2) attached to and taken from a counter.
    virtual void          Push(CCounterItem* counter, CCounterItemBase* shell);
    virtual void          Pull(CCounterItemBase* shell);
    CCounterItem*         PullLoaded(const QString& name) override;
    CLock*                GetLock() override { return &m_cLock; }
    void                  ShowCounter(CCounterItem* item) override;
    void                  HideCounter(CCounterItem* item) override;
    void                  InvalidateSections() override;
    void                  EmitData(CCounterItemBase* item, const QVector<int>& roles) override;
    QLocale*              GetLocale() override { return &m_cLocale; }

    void          Setup(Tz::IStorageReader* storage, Tz::ITelemetryReader* telemetry, CProcessor* processor,
                        IRenderer* renderer, Tz::IStreamEx* stream);
    void          LockSignals(unsigned int on);
    // Null when the id has no counter, or when the table cannot grow to hold the id.
    CCounterItem* GetItemById(unsigned short id);
    uint16_t      GetMaxId();

    // Sections and Y-axis labels.
    uint32_t      GetVisibleItemsCount();
    CCounterItem* GetVisibleItem(unsigned long index);
    void          SetSectionsCount(unsigned int count);
    uint32_t      GetSectionsCount();
    void          RemapSections();
    void          RemapScales(unsigned int lines);
    const char*   GetScale(unsigned int section, unsigned int line);

    QModelIndex       CreateIndex(CCounterItemBase* item, int column) const;
    CCounterItemBase* GetNextSortedItem(CCountersIterator* iterator, const QString& name);
    void EmitCheckBoxSignal(CCountersIterator* groups, CCountersIterator* counters, int column, int role);

    // QAbstractItemModel
    QModelIndex   index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex   parent(const QModelIndex& index) const override;
    int           rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int           columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant      data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool          setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant      headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct sSection
    {
        char     labels[LABELS][8];
        uint64_t counters;
        double   max;
        double   min;
    };

    CCounterItemBase* Item(const QModelIndex& index) const;
    QModelIndex       Parent_Index(CCounterItemBase* group) const;
    void              Mark_Sections_Stale();
    void              Emit_Row(CCounterItemBase* item, const QVector<int>& roles);
    void              Emit_Posted(unsigned short id);
    static void       Label(char (&text)[8], double value);

    IK3_Trace*            m_pTrace;
    void*                 m_pModule = nullptr;
    CCounterItemsGroup*   m_pRoot = nullptr;
    CCounterIcons         m_cIcons;
    uint32_t              m_uSignalsLocked = 0;
    CVector<CCounterItem*> m_cIds;
    Tz::IStorageReader*   m_pStorageReader = nullptr;
    Tz::ITelemetryReader* m_pTelemetryReader = nullptr;
    Tz::IStreamEx*        m_pStream = nullptr;
    CProcessor*           m_pProcessor = nullptr;
    IRenderer*            m_pRenderer = nullptr;
    uint16_t              m_wMaxId = 0;
    CItems                m_cLoaded;
    CItems                m_cVisible;
    CLock                 m_cLock;
    sSection              m_aSections[MAX_SECTIONS];
    uint32_t              m_uMaxSections = MAX_SECTIONS;
    uint32_t              m_uSectionsInUse = 0;
    uint32_t              m_uLines = LABELS;
    uint32_t              m_uSectionsValid = 0;
    QLocale               m_cLocale;
};
