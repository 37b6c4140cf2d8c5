// The stream tree's items.
#include "gTree.h"

#include <QBrush>
#include <QIcon>
#include <QLinearGradient>
#include <QTreeWidget>

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <typeinfo>
#include <map>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include "StoredStream.h"

namespace
{
// Column 0 holds the name and icon, column 1 the connection, and column 2 the host's address, the
// process's start time or the stream's description, with the state colour behind it.
constexpr int COLUMNS = 3;
// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr uint64_t TICKS_TO_1970 = 116444736000000000ull;

// One icon per picture for the whole tree: a tick may add a hundred items, and a fresh icon decodes its picture
// again for each. The cache goes with the application object, before the pictures' graphics system.
std::map<std::string, QIcon>* g_pIcons = nullptr;

// The map is made on the first call, and its removal is registered with qAddPostRoutine. The
// returned reference stays valid while the map lives, because inserting into a std::map moves no
// existing element. The key is the path text, so each resource is decoded at most once.
const QIcon& Icon(const char* path)
{
    if (!g_pIcons) {
        g_pIcons = new std::map<std::string, QIcon>();
        qAddPostRoutine([] {
            delete g_pIcons;
            g_pIcons = nullptr;
        });
    }
    auto found = g_pIcons->find(path);
    if (found == g_pIcons->end()) {
        found = g_pIcons->emplace(path, QIcon(path)).first;
    }
    return found->second;
}

// Joins the two 32-bit halves into one count of 100 ns ticks; for example dwHigh 1 and dwLow 0
// give 4294967296.
uint64_t Ticks(const Tz::stTime& time)
{
    return (static_cast<uint64_t>(time.dwHigh) << 32) | time.dwLow;
}

// Unchanged text is not set again, so the per-tick refresh causes no item change when nothing
// moved.
void Set_Text(QTreeWidgetItem* item, int column, const QString& text)
{
    if (item->text(column) != text) {
        item->setText(column, text);
    }
}
} // namespace

// The gradient runs from the middle of the cell (y 0.5) to its bottom edge, and reflect spread
// mirrors it upward. The colour is full in the middle and fades to half its alpha at both edges:
// an alpha of 255 becomes 127. The caller owns the new brush and must delete it.
QBrush* Create_BrushB(const QColor& colour)
{
    QLinearGradient gradient(0.5, 0.5, 0.5, 1.0);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setSpread(QGradient::ReflectSpread);
    QColor faded = colour;
    faded.setAlpha(colour.alpha() / 2);
    gradient.setColorAt(0, colour);
    gradient.setColorAt(1, faded);
    return new QBrush(gradient);
}

// ---------------------------------------------------------------------------------------------------------------

CTreeItem::CTreeItem()
    : m_pState1(Create_BrushB(QColor(255, 170, 170))),
      m_pState2(Create_BrushB(QColor(255, 40, 40))),
      m_pState3(Create_BrushB(QColor(198, 0, 0))),
      m_pOnline(Create_BrushB(QColor(0, 179, 60))),
      m_pOffline(Create_BrushB(QColor(255, 204, 0))),
      m_pFinished(Create_BrushB(QColor(247, 247, 255))),
      m_pUnknown(Create_BrushB(QColor(255, 0, 0)))
{
}

// Deletes exactly the seven brushes the constructor made.
CTreeItem::~CTreeItem()
{
    for (QBrush* brush : {m_pState1, m_pState2, m_pState3, m_pOnline, m_pOffline, m_pFinished, m_pUnknown}) {
        delete brush;
    }
}

// Levels 1 to 3 run from light to dark red; 0 and any other level give null, so callers fall back
// to their own background.
QBrush* CTreeItem::State_Brush(int level) const
{
    switch (level) {
    case 1: return m_pState1;
    case 2: return m_pState2;
    case 3: return m_pState3;
    default: return nullptr;
    }
}

// m_pShown remembers the last brush per column, so setBackground runs only when the brush pointer
// changes. The check compares pointers, not colours. A null brush or a column outside 0 to 2
// leaves the cell as it is.
void CTreeItem::Paint(QTreeWidgetItem* item, int column, const QBrush* brush)
{
    if (brush && column >= 0 && column < 3 && m_pShown[column] != brush) {
        m_pShown[column] = brush;
        item->setBackground(column, *brush);
    }
}

// Only the three known connection states have a brush; any other value gives null, and each caller
// picks its own fallback.
QBrush* CTreeItem::Connection_Brush(int connection) const
{
    switch (connection) {
    case Tz::eStreamOnline: return m_pOnline;
    case Tz::eStreamOffline: return m_pOffline;
    case Tz::eStreamFinished: return m_pFinished;
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------------------

QTreeWidgetItemNode::QTreeWidgetItemNode(QTreeWidget* tree, const char* name, const sockaddr_storage* address)
    : QTreeWidgetItem(tree, 0), m_pOwn(Create_BrushB(QColor(248, 255, 248)))
{
    // A null name shows as "Unknown". The name is cut to at most NAME_SIZE - 1 bytes, so the
    // terminator always fits.
    const char* given = name ? name : "Unknown";
    const size_t length = strnlen(given, NAME_SIZE - 1);
    memcpy(m_pName, given, length);
    m_pName[length] = '\0';
    // Zeroing first leaves family 0 when no address is given, which Is_Node's case 0 then matches.
    memset(&m_sAddress, 0, sizeof(m_sAddress));
    if (address) {
        m_sAddress = *address;
    }
    // "?" stays shown for a family that is neither IPv4 nor IPv6.
    char text[128] = "?";
    if (m_sAddress.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&m_sAddress);
        // The stored copy loses its port. Matching and the shown text then depend on the address
        // alone.
        v4->sin_port = 0;
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    } else if (m_sAddress.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&m_sAddress);
        v6->sin6_port = 0;
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    }
    setIcon(0, Icon(":/Resources/pc.png"));
    setText(0, QString::fromUtf8(m_pName));
    setText(2, QString::fromUtf8(text));
    for (int column = 0; column < COLUMNS; ++column) {
        Paint(this, column, m_pOwn);
    }
}

QTreeWidgetItemNode::~QTreeWidgetItemNode()
{
    delete m_pOwn;
}

int QTreeWidgetItemNode::Is_Node(const char* name, const sockaddr_storage* address) const
{
    if (!name || !address) {
        return 0;
    }
    bool same = false;
    switch (address->ss_family) {
    case AF_INET:
        same = m_sAddress.ss_family == AF_INET &&
               memcmp(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
                      &reinterpret_cast<const sockaddr_in*>(&m_sAddress)->sin_addr, 4) == 0;
        break;
    case AF_INET6:
        same = m_sAddress.ss_family == AF_INET6 &&
               memcmp(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6*>(&m_sAddress)->sin6_addr, 16) == 0;
        break;
    case 0:
        same = m_sAddress.ss_family == 0;
        break;
    default:
        break;
    }
    return same && strcasecmp(name, m_pName) == 0 ? 1 : 0;
}

// The host's state is the highest state among its processes. Level 0 paints the host's own pale
// green back into column 2, and children that are not tree items are skipped.
int QTreeWidgetItemNode::Get_State()
{
    int state = 0;
    for (int i = 0; i < childCount(); ++i) {
        if (auto* child = As_Tree_Item(this->child(i))) {
            state = std::max(state, child->Get_State());
        }
    }
    QBrush* brush = State_Brush(state);
    Paint(this, 2, brush ? brush : m_pOwn);
    return state;
}

// Starts at 3, the value Set_Connection shows as unknown, and keeps the lowest connection among
// the children. A host without such children stays at 3 and gets its own brush in column 1.
int QTreeWidgetItemNode::Get_Connection()
{
    int connection = 3;
    for (int i = 0; i < childCount(); ++i) {
        if (auto* child = As_Tree_Item(this->child(i))) {
            connection = std::min(connection, child->Get_Connection());
        }
    }
    QBrush* brush = Connection_Brush(connection);
    Paint(this, 1, brush ? brush : m_pOwn);
    return connection;
}

// ---------------------------------------------------------------------------------------------------------------

QTreeWidgetItemProcess::QTreeWidgetItemProcess(QTreeWidgetItem* host, const char* name, const Tz::stTime* start,
                                               unsigned pid)
    : QTreeWidgetItem(host, 0),
      m_sStart(start ? *start : Tz::stTime{0, 0}),
      m_uPid(pid),
      m_pEven(Create_BrushB(QColor(240, 240, 240))),
      m_pOdd(Create_BrushB(QColor(230, 230, 230)))
{
    // Copy_Name cuts the name at a UTF-8 character boundary so that the name fits.
    QTreeWidgetItemStream::Copy_Name(m_pName, sizeof(m_pName), name ? name : "Unknown");
    setIcon(0, Icon(":/Resources/process.png"));
    // One arg() call: a "%1" inside the name must stay text, not take the PID's place.
    setText(0, QString("%1 (%2)").arg(QString::fromUtf8(m_pName), QString::number(m_uPid)));
    // Column 2 shows the process's start time.
    setText(2, Time_Text(m_sStart));
    Update_Color();
}

QTreeWidgetItemProcess::~QTreeWidgetItemProcess()
{
    delete m_pEven;
    delete m_pOdd;
}

// The ticks are converted to Unix seconds by subtracting TICKS_TO_1970 and dividing by 10^7. For
// example, TICKS_TO_1970 + 10000000 gives second 1. A time before 1970, including 0, or a failed
// localtime_r leaves every field 0 and shows "00.00.0000 00:00:00". The format is day.month.year.
QString QTreeWidgetItemProcess::Time_Text(const Tz::stTime& start)
{
    const uint64_t ticks = Ticks(start);
    struct tm local{};
    if (ticks >= TICKS_TO_1970) {
        const time_t seconds = static_cast<time_t>((ticks - TICKS_TO_1970) / 10000000ull);
        if (!localtime_r(&seconds, &local)) {
            local = tm{};
        } else {
            // struct tm counts years from 1900 and months from 0; the shown date needs the
            // calendar year and month.
            local.tm_year += 1900;
            local.tm_mon += 1;
        }
    }
    char text[64];
    snprintf(text, sizeof(text), "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon, local.tm_year,
             local.tm_hour, local.tm_min, local.tm_sec);
    return QString::fromLatin1(text);
}

// A match needs the same PID, both halves of the start time and the name ignoring case. A null
// name or start never matches.
int QTreeWidgetItemProcess::Is_Process(const char* name, const Tz::stTime* start, unsigned pid) const
{
    if (!name || !start) {
        return 0;
    }
    return pid == m_uPid && start->dwLow == m_sStart.dwLow && start->dwHigh == m_sStart.dwHigh &&
                   strcasecmp(name, m_pName) == 0
               ? 1
               : 0;
}

// The stripe depends on the row's place among its siblings, so it changes when an earlier sibling
// goes. Index 0, 2, … get the lighter grey. A parentless item (index -1) gets the darker one.
void QTreeWidgetItemProcess::Update_Color()
{
    QTreeWidgetItem* host = parent();
    const int index = host ? host->indexOfChild(this) : -1;
    QBrush* brush = index >= 0 && index % 2 == 0 ? m_pEven : m_pOdd;
    for (int column = 0; column < COLUMNS; ++column) {
        Paint(this, column, brush);
    }
}

// The highest state among the streams colours column 2. With state 0, Update_Color repaints all
// three columns with the row's stripe.
int QTreeWidgetItemProcess::Get_State()
{
    int state = 0;
    for (int i = 0; i < childCount(); ++i) {
        if (auto* stream = As_Stream(child(i))) {
            state = std::max(state, stream->Get_State());
        }
    }
    if (QBrush* brush = State_Brush(state)) {
        Paint(this, 2, brush);
    } else {
        Update_Color();
    }
    return state;
}

// The lowest connection among the streams colours column 1. Without a known connection, the stripe
// is restored across the row.
int QTreeWidgetItemProcess::Get_Connection()
{
    int connection = 3;
    for (int i = 0; i < childCount(); ++i) {
        if (auto* stream = As_Stream(child(i))) {
            connection = std::min(connection, stream->Get_Connection());
        }
    }
    if (QBrush* brush = Connection_Brush(connection)) {
        Paint(this, 1, brush);
    } else {
        Update_Color();
    }
    return connection;
}

// ---------------------------------------------------------------------------------------------------------------

void QTreeWidgetItemStream::Copy_Name(char* target, size_t size, const char* name)
{
    if (!target || size == 0) {
        return;
    }
    // The length is capped at size - 1 so the terminator fits. A null name gives an empty string.
    size_t length = name ? strnlen(name, size - 1) : 0;
    // Back off continuation bytes when the cut falls inside a sequence.
    if (name && name[length] != '\0') {
        // For example, with size 4 and the name "abé" (61 62 C3 A9), strnlen gives 3. Byte 3 is
        // the continuation A9, so the length drops to 2 and "ab" is copied rather than half of the
        // "é".
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0u) == 0x80u) {
            --length;
        }
    }
    if (length) {
        memcpy(target, name, length);
    }
    target[length] = '\0';
}

QTreeWidgetItemStream::QTreeWidgetItemStream(QTreeWidgetItem* process, const char* name, const Tz::stTime* start,
                                             Tz::IStorageReader* reader, Tz::IStreamEx* stream, uint32_t now)
    : QTreeWidgetItem(process, 0),
      m_pReader(reader),
      m_pStream(stream),
      m_pActiveIcon(":/Resources/trace_active.png"),
      m_pInactiveIcon(":/Resources/trace_inactive.png"),
      m_pOwn(Create_BrushB(QColor(247, 247, 255)))
{
    // The stream's start time is the base of its record times; the tree shows only the process's, and matches a
    // channel's streams by it.
    if (m_pReader) {
        // The item holds one reference on each of the reader and the stream. The destructor and
        // Release_Stream give them back.
        m_pReader->Add_Ref();
    }
    if (m_pStream) {
        m_pStream->Add_Ref();
    }
    if (m_pReader) {
        // Zeroed, so a failed Get_Info leaves no type behind, and told keeps the type checks from
        // running then.
        Tz::stStreamInfo info;
        memset(&info, 0, sizeof(info));
        const bool told = m_pReader->Get_Info(&info) == Tz::eOk;
        // Telemetry streams get telemetry icons; every other stream keeps the trace icons.
        if (told && Tz::GUID_Equal(info.sType, Tz::GUID_STREAM_TELEMETRY)) {
            m_pActiveIcon = ":/Resources/telemetry_active.png";
            m_pInactiveIcon = ":/Resources/telemetry_inactive.png";
        }
        // The channel key is the start time's raw bytes followed by the stream name, bounded by
        // its field. Only trace streams with a non-zero start get one, and Record_Span asks
        // nothing of streams whose key is empty.
        if (told && Tz::GUID_Equal(info.sType, Tz::GUID_STREAM_TRACE) && start && (start->dwLow || start->dwHigh)) {
            m_cChannel = QByteArray(reinterpret_cast<const char*>(start), sizeof(*start)) +
                         QByteArray(info.pStreamName, static_cast<int>(strnlen(info.pStreamName,
                                                                               sizeof(info.pStreamName))));
        }
        const StoredStream::sPlace place = StoredStream::Place(m_pReader);
        m_sPath = place.path;
        // A copy name is kept only when the stream lives in a file of its own; Show_Description
        // then adds it to the row.
        if (place.single) {
            m_sCopyName = QFileInfo(place.path).fileName();
        }
    }
    Copy_Name(m_pName, sizeof(m_pName), name);
    setText(0, QString::fromUtf8(m_pName));
    for (int column = 0; column < COLUMNS; ++column) {
        Paint(this, column, m_pOwn);
    }
    // A stream starts without a viewer, so the inactive icon shows until Put_Viewer.
    setIcon(0, Icon(m_pInactiveIcon));
    // The first Update fills the connection and description columns at once; its keep-or-drop
    // answer is not used here.
    Update(now);
}

QTreeWidgetItemStream::~QTreeWidgetItemStream()
{
    // The stream's reference is dropped through Release_Stream, which leaves it null.
    if (m_pReader) {
        m_pReader->Release();
    }
    Release_Stream();
    delete m_pOwn;
    // Released, not closed: a viewer stays open when the tree forgets it.
    if (m_pViewer) {
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
}

// Unknown values show "Unknown" on the red m_pUnknown brush, while m_iConnection keeps the value
// as given.
void QTreeWidgetItemStream::Set_Connection(int connection)
{
    m_iConnection = connection;
    const char* text = "Unknown";
    QBrush* brush = Connection_Brush(connection);
    switch (connection) {
    case Tz::eStreamOnline: text = "OnLine"; break;
    case Tz::eStreamOffline: text = "OffLine"; break;
    case Tz::eStreamFinished: text = "Finished"; break;
    default: brush = m_pUnknown; break;
    }
    Set_Text(this, 1, QString::fromLatin1(text));
    Paint(this, 1, brush);
}

// Answers 1 while the row should stay and 0 once the stream ended at least OFFLINE_DELAY_MS ago.
// active starts at 1, so a stream that does not say it is inactive counts as active.
int QTreeWidgetItemStream::Update(uint32_t now)
{
    bool alive = m_pStream != nullptr;
    if (m_pStream) {
        uint32_t active = 1;
        m_pStream->Is_Active(&active);
        alive = active != 0;
    }
    if (alive) {
        Tz::stStreamState state{Tz::eStreamFinished, 0};
        if (m_pStream->Get_Connection_State(&state) != Tz::eOk) {
            // An active stream whose state cannot be read is shown as unknown and stays live: only the stream
            // itself may say that it ended, or its files could go while it is still written.
            Set_Connection(3);
        } else if (state.dwState == Tz::eStreamFinished) {
            alive = false;
            Set_Connection(Tz::eStreamFinished);
        } else {
            // Values above 3 are clamped to 3 and show as unknown.
            Set_Connection(static_cast<int>(std::min<uint32_t>(state.dwState, 3u)));
        }
    } else {
        // No stream, or a stream that says it is inactive, counts as finished.
        Set_Connection(Tz::eStreamFinished);
    }

    if (m_pReader) {
        // Room for the counts and the transport's notes a storage may add after them.
        char text[512];
        // The buffer is zeroed and its last byte forced to 0, so the text is terminated even when
        // the storage fills every byte. A level outside 1 to 3 is kept as 0.
        memset(text, 0, sizeof(text));
        Tz::stStorageDescription description{0, text, sizeof(text)};
        m_pReader->Get_Description(&description);
        text[sizeof(text) - 1] = '\0';
        m_sDescribed = QString::fromUtf8(text);
        m_iDescribedLevel = State_Brush(static_cast<int>(description.dwLevel)) ? static_cast<int>(description.dwLevel)
                                                                               : 0;
        Show_Description();
    }

    if (alive) {
        return 1;
    }
    // The live stream's reference goes as soon as the stream ends. Later calls then find m_pStream
    // null and come straight here.
    Release_Stream();
    // For example, an end at tick 0xFFFFFF00 and now at 0x100 give an elapsed time of 0x200 = 512
    // ms. A clock value of 0 is stored as 1.
    if (m_uEndTime == 0) {
        // 0 means "not ended": a clock that reads 0 marks the end one millisecond later.
        m_uEndTime = now ? now : 1;
        return 1;
    }
    // Unsigned arithmetic keeps the elapsed time right across the counter's wrap.
    return now - m_uEndTime < OFFLINE_DELAY_MS ? 1 : 0;
}

// Column 2 shows the storage's description, then the succession note, then any copy name. The same
// text goes into the tool tip.
void QTreeWidgetItemStream::Show_Description()
{
    // A copy kept in a file of its own names that file: otherwise its row reads exactly as its original's.
    const QString shown =
        StoredStream::With_Copy_Name(m_sDescribed + Succession::Text(m_sSuccession), m_sCopyName);
    Set_Text(this, 2, shown);
    // A column narrower than the text ends it in an ellipsis: the tool tip keeps it whole.
    if (toolTip(2) != shown) {
        setToolTip(2, shown);
    }
    // Records in neither stream are not known lost: perhaps the server restarted, perhaps they never came.
    m_iState = m_sSuccession.gapFirst ? std::max(m_iDescribedLevel, 1) : m_iDescribedLevel;
    // For example, description level 0 with a gap before this stream gives state 1, the lightest
    // red. State 0 restores the row's own colour.
    const QBrush* brush = State_Brush(m_iState);
    Paint(this, 2, brush ? brush : m_pOwn);
}

// The span is cached in m_sSpan. Streams without a channel key, and streams whose span is final,
// are not asked again.
Succession::sSpan QTreeWidgetItemStream::Record_Span()
{
    if (m_bSpanFinal || !m_pReader || m_cChannel.isEmpty()) {
        return m_sSpan;
    }
    // Once ended, the stream's numbers stay as they are: asked no more.
    const bool ended = m_pStream == nullptr;
    void* out = nullptr;
    if (m_pReader->Query_Interface(Tz::eTraceReader, out) != Tz::eOk || !out) {
        // A reader without trace access is given up on only once its stream ended. A live one is
        // asked again on the next call.
        m_bSpanFinal = ended;
        return m_sSpan;
    }
    auto* traces = static_cast<Tz::ITraceReader*>(out);
    uint64_t count = 0;
    Tz::stTrace first{};
    Tz::stTrace last{};
    // It needs a non-zero count and both the first and the last record; otherwise the previous
    // span stays. For example, sequences 5 to 9 give {5, 9}, and a first sequence of 0 gives an
    // empty span.
    if (traces->Get_Count(&count) == Tz::eOk && count &&
        traces->Get_Trace(0, &first, 0) == Tz::eOk && traces->Get_Trace(count - 1, &last, 0) == Tz::eOk) {
        const uint32_t from = first.dwSequence;
        const uint32_t to = last.dwSequence;
        // A channel numbers its calls from 1 up; anything else is not a span to compare with another.
        m_sSpan = from && from <= to ? Succession::sSpan{from, to} : Succession::sSpan{};
    }
    // The queried interface holds its own reference, given back here.
    traces->Release();
    // A live stream may still grow, so its span is read again next time; an ended one keeps this
    // span for good.
    m_bSpanFinal = ended;
    return m_sSpan;
}

// Only a changed note repaints the description.
void QTreeWidgetItemStream::Put_Succession(const Succession::sNote& note)
{
    if (note != m_sSuccession) {
        m_sSuccession = note;
        Show_Description();
    }
}

// Answers false only for a missing reader or a reader that counts zero records or samples. A
// failed count, or a reader with neither interface, counts as holding records.
bool QTreeWidgetItemStream::Holds_Records()
{
    void* out = nullptr;
    if (!m_pReader) {
        return false;
    }
    if (m_pReader->Query_Interface(Tz::eTraceReader, out) == Tz::eOk && out) {
        auto* traces = static_cast<Tz::ITraceReader*>(out);
        uint64_t count = 0;
        const bool counted = traces->Get_Count(&count) == Tz::eOk;
        traces->Release();
        // A failed count is taken as holding records.
        return !counted || count != 0;
    }
    out = nullptr;
    if (m_pReader->Query_Interface(Tz::eTelemetryReader, out) == Tz::eOk && out) {
        auto* telemetry = static_cast<Tz::ITelemetryReader*>(out);
        Tz::stTelemetryInfo info{};
        const bool counted = telemetry->Get_Info(&info) == Tz::eOk;
        telemetry->Release();
        return !counted || info.qwSamples != 0;
    }
    return true;
}

// Like Get_Reader and Get_Extra, this adds a reference the caller must release. It answers null
// when there is nothing to give.
Tz::IViewer* QTreeWidgetItemStream::Get_Viewer()
{
    if (m_pViewer) {
        m_pViewer->Add_Ref();
    }
    return m_pViewer;
}

Tz::IStorageReader* QTreeWidgetItemStream::Get_Reader()
{
    if (m_pReader) {
        m_pReader->Add_Ref();
    }
    return m_pReader;
}

Tz::IStreamEx* QTreeWidgetItemStream::Get_Extra()
{
    if (m_pStream) {
        m_pStream->Add_Ref();
    }
    return m_pStream;
}

// Any previous viewer is released first, which also resets the icon. The item then takes its own
// reference, and only a non-null viewer turns the icon active.
void QTreeWidgetItemStream::Put_Viewer(Tz::IViewer* viewer)
{
    Release_Viewer();
    m_pViewer = viewer;
    if (m_pViewer) {
        m_pViewer->Add_Ref();
        setIcon(0, Icon(m_pActiveIcon));
    }
}

// The icon goes back to inactive even when no viewer was held. The viewer is released, not closed.
void QTreeWidgetItemStream::Release_Viewer()
{
    setIcon(0, Icon(m_pInactiveIcon));
    if (m_pViewer) {
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
}

void QTreeWidgetItemStream::Release_Stream()
{
    if (m_pStream) {
        m_pStream->Release();
        m_pStream = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------------------

QTreeWidgetItemNode* As_Node(QTreeWidgetItem* item)
{
    // typeid demands the exact class, so an item of any other class, or null, answers null.
    return item && typeid(*item) == typeid(QTreeWidgetItemNode) ? static_cast<QTreeWidgetItemNode*>(item) : nullptr;
}

QTreeWidgetItemProcess* As_Process(QTreeWidgetItem* item)
{
    return item && typeid(*item) == typeid(QTreeWidgetItemProcess) ? static_cast<QTreeWidgetItemProcess*>(item)
                                                                    : nullptr;
}

QTreeWidgetItemStream* As_Stream(QTreeWidgetItem* item)
{
    return item && typeid(*item) == typeid(QTreeWidgetItemStream) ? static_cast<QTreeWidgetItemStream*>(item)
                                                                   : nullptr;
}

// Tries stream, then process, then host. Any other item answers null, and the Get_State and
// Get_Connection loops skip it.
CTreeItem* As_Tree_Item(QTreeWidgetItem* item)
{
    if (QTreeWidgetItemStream* stream = As_Stream(item)) {
        return stream;
    }
    if (QTreeWidgetItemProcess* process = As_Process(item)) {
        return process;
    }
    return As_Node(item);
}
