// The nodes of the counters tree: the node base the item model walks, groups made from the "/"-separated user
// names, the counter node with the settings the user changes and the statistics the tree shows, and the cache of
// the small colour icons. Counter nodes use the model's one lock as their own.
#pragma once

#include "ICountersModel.h"

#include "Interfaces/TzPlugin.h"
#include "Shared/Lists.h"
#include "Shared/Lock.h"

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QVariant>

#include <cstdint>

// FNV-1a over UTF-8 bytes, each byte taken as a signed char widened to 32 bits; an absent text gives 0.
uint32_t Name_Hash(const char* text);
uint32_t Name_Hash(const QString& text);

class CCounterItemBase
{
public:
    enum eType : uint32_t
    {
        eGroup = 0,
        eCounter = 1,
        eScript = 2,
        eNotSet = 3,
    };

    // The order is the reverse of Qt's check states.
    enum eCheck : uint32_t
    {
        eChecked = 0,
        ePartially = 1,
        eUnchecked = 2,
        eNone = 3,
    };

    enum eAlgo : uint32_t
    {
        eSimple = 0,
        eRange = 1,
        eCyclogram = 2,
    };

    enum eColumns : int
    {
        eColName = 0,
        eColEnable = 1,
        eColVisible = 2,
        eColLua = 3,
        eColMinY = 4,
        eColMaxY = 5,
        eColMin = 6,
        eColMax = 7,
        eColAvg = 8,
        eColCount = 9,
        eColSection = 10,
        eColAlgo = 11,
        eColumnsCount = 12,
    };

    // The header text of a column 0 to 11; an empty text for any other.
    static QString GetHeader(int column);

    CCounterItemBase() = default;
    virtual ~CCounterItemBase() = default;
    CCounterItemBase(const CCounterItemBase&) = delete;
    CCounterItemBase& operator=(const CCounterItemBase&) = delete;

    virtual eType             GetType() const { return m_eType; }
    virtual void              UpdateChildsRows() { m_uRowsInvalid = 0; }
    virtual void              InvalidateChildsRows() { m_uRowsInvalid = 1; }
    virtual CCounterItemBase* GetParent() const { return m_pParent; }
    virtual void              SetParent(CCounterItemBase* parent) { m_pParent = parent; }
    virtual int               GetChildCount() = 0;
    virtual bool              PushChild(CCounterItemBase* child, CCounterItemBase* before) = 0;
    virtual bool              PullChild(CCounterItemBase* child) = 0;
    virtual CCounterItemBase* GetChild(int row) = 0;
    // A current row: the parent numbers its children first when they are marked.
    virtual int               GetRow() const;
    virtual void              SetRow(int row) { m_iRow = row; }
    virtual void              SetEl(void* cell) { m_pCell = cell; }
    virtual void*             GetEl() { return m_pCell; }
    virtual int               GetColumnCount() const { return eColumnsCount; }
    virtual QVariant          GetData(int column) = 0;
    virtual uint32_t          GetHash() { return m_uHash; }
    virtual QString           GetName() = 0;
    virtual eCheck            GetChecked(eColumns column) = 0;
    virtual void              SetChecked(eColumns column, eCheck state) = 0;
    virtual void              ClrChecked(eColumns) {}

protected:
    CCounterItemBase* m_pParent = nullptr;
    int               m_iRow = -1;
    eType             m_eType = eNotSet;
    void*             m_pCell = nullptr;
    uint32_t          m_uHash = 0;
    uint32_t          m_uRowsInvalid = 0;
};

// Child lists own nothing by themselves: the owner clears them with release before they go.
class CCounterItemList : public CBList<CCounterItemBase*>
{
public:
    explicit CCounterItemList(uint32_t cellsPerSegment)
        : CBList<CCounterItemBase*>(cellsPerSegment)
    {
    }
};

// The script nodes (type 2) of a counter, in attach order.
class CScriptsList : public CBList<CCounterItemBase*>
{
public:
    explicit CScriptsList(uint32_t cellsPerSegment = 128)
        : CBList<CCounterItemBase*>(cellsPerSegment)
    {
    }
};

class CCountersIterator
{
public:
    explicit CCountersIterator(CCounterItemList* list)
        : m_pList(list)
    {
    }

    uint32_t          GetCount() const { return m_pList->Get_Count(); }
    CCounterItemBase* GetFirst() { return Item(m_pCell = m_pList->Get_Head()); }
    CCounterItemBase* GetNext() { return Item(m_pCell = m_pCell ? m_pCell->next : m_pList->Get_Head()); }
    CCounterItemBase* GetPrev() { return Item(m_pCell = m_pCell ? m_pCell->prev : m_pList->Get_Tail()); }
    CCounterItemBase* GetLast() { return Item(m_pCell = m_pList->Get_Tail()); }
    void*             GetFirstEl() const { return m_pList->Get_Head(); }
    void*             GetLastEl() const { return m_pList->Get_Tail(); }
    void*             GetNextEl(void* cell) const { return cell ? Cell(cell)->next : m_pList->Get_Head(); }
    // Stops at the end of the list when fewer cells follow.
    void*             GetNextEl(void* cell, unsigned long steps) const;
    void*             GetPrevEl(void* cell) const { return cell ? Cell(cell)->prev : m_pList->Get_Tail(); }
    CCounterItemBase* GetItem(void* cell) const { return cell ? Cell(cell)->element : nullptr; }
    void              Release() { delete this; }

private:
    using tCell = CCounterItemList::tCell;
    static tCell*            Cell(void* cell) { return static_cast<tCell*>(cell); }
    static CCounterItemBase* Item(tCell* cell) { return cell ? cell->element : nullptr; }

    CCounterItemList* m_pList;
    tCell*            m_pCell = nullptr;
};

class CCounterItemsGroup : public CCounterItemBase
{
public:
    CCounterItemsGroup(const QString& name, CCounterItemBase* parent);
    ~CCounterItemsGroup() override;

    int                GetChildCount() override;
    int                GetChildCount(eType type);
    CCountersIterator* GetChildsIterator(eType type);
    CCounterItemBase*  GetChild(int row) override;
    bool               PushChild(CCounterItemBase* child, CCounterItemBase* before) override;
    // Unlinks a child of this group and clears its cell, parent and row; false for a null child or one placed in
    // another group.
    bool               PullChild(CCounterItemBase* child) override;
    void               UpdateChildsRows() override;
    QVariant           GetData(int column) override;
    QString            GetName() override { return m_sName; }
    eCheck             GetChecked(eColumns column) override;
    void               SetChecked(eColumns column, eCheck state) override;
    void               ClrChecked(eColumns column) override;

private:
    eCheck* Cache(eColumns column);

    CCounterItemList m_cGroups;
    CCounterItemList m_cCounters;
    QString          m_sName;
    eCheck           m_aChecked[3] = {eNone, eNone, eNone};
};

class CCounterIcons
{
public:
    struct stIcon
    {
        QIcon*   icon;
        uint32_t color;
        virtual ~stIcon() { delete icon; }
    };

    CCounterIcons(unsigned int size, unsigned int margin);
    ~CCounterIcons();
    CCounterIcons(const CCounterIcons&) = delete;
    CCounterIcons& operator=(const CCounterIcons&) = delete;

    QIcon*          GetIcon(unsigned int argb);
    QIcon*          GetIconByHash(unsigned int hash) { return GetIcon(GetColorByHash(hash)); }
    static uint32_t GetColorByHash(unsigned int hash);
    static uint32_t GetRandomColor();

private:
    CBList<stIcon*> m_cIcons;
    uint32_t        m_uSize;
    uint32_t        m_uMargin;
    QPixmap*        m_pCanvas;
};

// The 16 default colours; a counter takes the one at the low four bits of its name hash.
extern const uint32_t g_pColors[16];

class CCounterItem : public CCounterItemBase
{
public:
    static constexpr uint16_t UNBOUND = 0xFFFF;

    enum eModified : uint32_t
    {
        eModUserName = 0x001,
        eModColor = 0x002,
        eModAlgo = 0x004,
        eModVisible = 0x008,
        eModScripts = 0x010,
        eModMin = 0x020,
        eModMax = 0x040,
        eModMinAlert = 0x080,
        eModMaxAlert = 0x100,
    };

    // A counter the stream reports, bound to its id at once.
    CCounterItem(ICountersModel* model, unsigned short id);
    // A counter named in the saved settings, not bound yet.
    CCounterItem(ICountersModel* model, const char* name);
    ~CCounterItem() override;

    void SetId(unsigned short id);

    void SetFullUserName(const QString& name);
    void SetColor(unsigned int argb);
    void SetAlgo(eAlgo algo);
    // A stored algorithm: the user's even when it equals the starting one, so its column is written and binding
    // keeps it.
    void RestoreAlgo(eAlgo algo);
    void SetMin(double value);
    void SetMax(double value);
    void SetMinAlert(double value);
    void SetMaxAlert(double value);
    void SetVisible(unsigned int visible);
    void SetEnable(unsigned int enable);
    // Called by the section dealing, also on the render thread.
    void SetSection(unsigned int section);
    void SetNode(Tz::IBNode* node);
    // Marks settings as the user's even when they equal the starting values, so that binding the counter to the
    // stream keeps them (a stored setting loaded into a counter not bound yet).
    void AddModified(uint32_t bits);

    unsigned short GetId();
    QString        GetFullName();
    QString        GetFullUserName();
    uint32_t       GetColor();
    QIcon*         GetIcon();
    eAlgo          GetAlgo();
    uint32_t       GetSection();
    uint32_t       GetVisible();
    uint32_t       GetEnable();
    double         GetMin();
    double         GetMax();
    double         GetMinAlert();
    double         GetMaxAlert();
    double         GetMinWindow();
    double         GetMaxWindow();
    double         GetAvgWindow();
    double         GetAvg();
    uint32_t       GetModified();
    Tz::IBNode*    GetNode();
    static QString GetAlgoName(eAlgo algo);

    int               GetChildCount() override;
    CCounterItemBase* GetChild(int row) override;
    bool              PushChild(CCounterItemBase* child, CCounterItemBase* before) override;
    bool              PullChild(CCounterItemBase* child) override;
    void              UpdateChildsRows() override;
    QVariant          GetData(int column) override;
    QString           GetName() override;
    eCheck            GetChecked(eColumns column) override;
    void              SetChecked(eColumns column, eCheck state) override;
    void              ClrChecked(eColumns column) override;
    void              TakeScripts(CScriptsList& list);

    // Refreshes the statistics texts and repaints the row when anything changed.
    void Update();
    // Reads the Enable switch from the stream's property for this counter.
    void UpdateEnableState();

private:
    enum eLimit
    {
        eLimitMin,
        eLimitMax,
        eLimitMinAlert,
        eLimitMaxAlert,
    };

    void Start_Values();
    void Read_Record(unsigned short id, Tz::stTelemetryCounter& record);
    void Set_Limit(eLimit limit, double value);
    void Pass_Limits(unsigned short id, double min, double max, double minAlert, double maxAlert);
    void Default_Algo();
    static QString Last_Part(const QString& name, bool wholeWhenEmpty);

    unsigned short         m_wId = UNBOUND;
    QString                m_sName;
    QString                m_sUserName;
    uint32_t               m_uColor = 0xFFFFFFFF;
    QIcon*                 m_pIcon = nullptr;
    eAlgo                  m_eAlgo = eSimple;
    uint32_t               m_uSection = 0;
    uint32_t               m_uVisible = 0;
    uint32_t               m_uEnable = 0;
    CScriptsList*          m_pScripts = nullptr;
    double                 m_dbMinAlert;
    double                 m_dbMaxAlert;
    double                 m_dbMinWindow;
    double                 m_dbMaxWindow;
    double                 m_dbAvgWindow;
    double                 m_dbMin;
    double                 m_dbMax;
    double                 m_dbMinTotal;
    double                 m_dbMaxTotal;
    double                 m_dbAvgTotal;
    uint32_t               m_uModified = 0;
    ICountersModel*        m_pModel;
    Tz::IBNode*            m_pNode = nullptr;
    CLock*                 m_pLock;
    QString                m_aColumns[eColumnsCount];
    uint32_t               m_uChanged = 1;
    Tz::stTelemetryCounter m_sLast;
    double                 m_aLastStat[3] = {0, 0, 0};
};
