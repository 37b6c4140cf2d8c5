// The stream tree's items: a host item per sending host, a process item per sending process under its host, and a
// stream item per stream under its process, each colouring its cells with gradient brushes. Parents roll their
// children's states up through CTreeItem.
#pragma once

#include <QByteArray>
#include <QTreeWidgetItem>

#include <cstdint>
#include <sys/socket.h>

#include "Interfaces/TzPlugin.h"
#include "Succession.h"

class QBrush;
class QColor;
class QTreeWidget;

// A brush that is the colour across a cell's middle and fades to half transparency at its top and bottom edges.
// The caller owns it.
QBrush* Create_BrushB(const QColor& colour);

class CTreeItem
{
public:
    CTreeItem();
    virtual ~CTreeItem();
    CTreeItem(const CTreeItem&) = delete;
    CTreeItem& operator=(const CTreeItem&) = delete;

    // The largest description level below (or of) this item, 0 to 3.
    virtual int Get_State() = 0;
    // The smallest connection state below (or of) this item; 3 or more when there is none.
    virtual int Get_Connection() = 0;

protected:
    QBrush* m_pState1;
    QBrush* m_pState2;
    QBrush* m_pState3;
    QBrush* m_pOnline;
    QBrush* m_pOffline;
    QBrush* m_pFinished;
    QBrush* m_pUnknown;

    // The state brush for a level of 1 to 3, else null.
    QBrush* State_Brush(int level) const;
    // The online, offline or finished brush for 0 to 2, else null.
    QBrush* Connection_Brush(int connection) const;
    // Sets a column's background unless this item last set it to the same brush: every tick repaints the whole
    // tree's roll-up, and comparing gradient brushes through the item's data costs more than the rest of it.
    void Paint(QTreeWidgetItem* item, int column, const QBrush* brush);

private:
    const QBrush* m_pShown[3] = {};
};

class QTreeWidgetItemNode final : public QTreeWidgetItem, public CTreeItem
{
public:
    static constexpr size_t NAME_SIZE = 1025;

    // Appended to the tree's top level. A null name reads "Unknown", a null address is all zero.
    QTreeWidgetItemNode(QTreeWidget* tree, const char* name, const sockaddr_storage* address);
    ~QTreeWidgetItemNode() override;

    int Is_Node(const char* name, const sockaddr_storage* address) const;
    int Get_State() override;
    int Get_Connection() override;

private:
    char m_pName[NAME_SIZE];
    sockaddr_storage m_sAddress;
    QBrush* m_pOwn;
};

class QTreeWidgetItemProcess final : public QTreeWidgetItem, public CTreeItem
{
public:
    static constexpr size_t NAME_SIZE = 128;

    QTreeWidgetItemProcess(QTreeWidgetItem* host, const char* name, const Tz::stTime* start, unsigned pid);
    ~QTreeWidgetItemProcess() override;

    int Is_Process(const char* name, const Tz::stTime* start, unsigned pid) const;
    // Alternating backgrounds by the item's index under its host.
    void Update_Color();
    int Get_State() override;
    int Get_Connection() override;

    // The start-time text: local time as "dd.MM.yyyy hh:mm:ss", all zero before 1970 or when it cannot be had.
    static QString Time_Text(const Tz::stTime& start);

private:
    char m_pName[NAME_SIZE];
    Tz::stTime m_sStart;
    unsigned m_uPid;
    QBrush* m_pEven;
    QBrush* m_pOdd;
};

class QTreeWidgetItemStream final : public QTreeWidgetItem, public CTreeItem
{
public:
    static constexpr size_t NAME_SIZE = 128;
    // An ended stream stays in the live list this long before it becomes off-line.
    static constexpr uint32_t OFFLINE_DELAY_MS = 10000;

    // Appended as the last child of the process; takes a reference of its own on the reader and the live stream
    // and refreshes once at now (monotonic milliseconds).
    QTreeWidgetItemStream(QTreeWidgetItem* process, const char* name, const Tz::stTime* start,
                          Tz::IStorageReader* reader, Tz::IStreamEx* stream, uint32_t now);
    ~QTreeWidgetItemStream() override;

    // Refreshes state and description. 1: keep in the live list; 0: ended at least OFFLINE_DELAY_MS ago.
    int Update(uint32_t now);

    // Each with one reference added for the caller, or null.
    Tz::IViewer* Get_Viewer();
    Tz::IStorageReader* Get_Reader();
    Tz::IStreamEx* Get_Extra();
    bool Has_Viewer() const { return m_pViewer != nullptr; }
    bool Has_Stream() const { return m_pStream != nullptr; }
    // Whether its storage holds a record (a trace call, a telemetry sample); a stream whose records cannot be
    // counted holds some.
    bool Holds_Records();

    // Holds the viewer (one reference of its own) after releasing any earlier one; the icon follows.
    void Put_Viewer(Tz::IViewer* viewer);
    // Releases (does not close) the held viewer; inactive icon.
    void Release_Viewer();
    // Releases (does not close) the live stream.
    void Release_Stream();

    int Get_State() override { return m_iState; }
    int Get_Connection() override { return m_iConnection; }

    // Where the stream is kept (links resolved), read once when the item was made; empty when that is not on disk.
    const QString& Stored_Path() const { return m_sPath; }
    // The file name shown after the description of a stream kept in a single file (a copy); empty otherwise.
    const QString& Copy_Name() const { return m_sCopyName; }

    // Cuts a name to size - 1 bytes without splitting a UTF-8 sequence.
    static void Copy_Name(char* target, size_t size, const char* name);

    // Which channel of its program the stream holds, for matching with the streams beside it under its process:
    // the channel's name and its creation time to the 100 ns, as its info record gave them and every stream of the
    // same channel repeats them. Empty where streams cannot be matched so (telemetry, whose numbers run per
    // counter, or a stream without a creation time).
    const QByteArray& Channel() const { return m_cChannel; }
    // The sender's numbers of the stream's first and last records, asked of its trace reader until they can no
    // longer change (the stream has ended); {0, 0} without records.
    Succession::sSpan Record_Span();
    // What the stream's row adds after its storage's description where it follows or precedes another stream of
    // its channel; a gap before it raises the row to level 1 at least (the storage's own level 2 stays).
    void Put_Succession(const Succession::sNote& note);

private:
    void Set_Connection(int connection);
    void Show_Description();

    Tz::IStorageReader* m_pReader = nullptr;
    Tz::IViewer* m_pViewer = nullptr;
    Tz::IStreamEx* m_pStream = nullptr;
    const char* m_pActiveIcon;
    const char* m_pInactiveIcon;
    char m_pName[NAME_SIZE];
    QBrush* m_pOwn;
    int m_iState = 0;
    int m_iConnection = -1;
    uint32_t m_uEndTime = 0;
    QString m_sPath;
    QString m_sCopyName;
    QByteArray m_cChannel;
    QString m_sDescribed;               // the storage's description at the last refresh
    int m_iDescribedLevel = 0;          // and its level, 0 for any other than 1 to 3
    Succession::sNote m_sSuccession;
    Succession::sSpan m_sSpan;
    bool m_bSpanFinal = false;
};

// Kind checks by exact type: the three item classes are final, and the tick asks every item of the tree each time,
// where a cross-cast by dynamic_cast would cost more than the rest of the roll-up. Null for any other item.
QTreeWidgetItemNode* As_Node(QTreeWidgetItem* item);
QTreeWidgetItemProcess* As_Process(QTreeWidgetItem* item);
QTreeWidgetItemStream* As_Stream(QTreeWidgetItem* item);
CTreeItem* As_Tree_Item(QTreeWidgetItem* item);
