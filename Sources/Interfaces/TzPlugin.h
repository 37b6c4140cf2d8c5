// The plug-in interface: the binary contract between zelmar, its viewer plug-ins and the provider, storage,
// dispatcher and processor plug-ins built elsewhere. Slot order, record offsets, enumeration values and export
// signatures are fixed; every size and offset is pinned below so that a change cannot slip through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "Interfaces/TzBNode.h"
#include "Interfaces/TzGUID.h"

// The settings node that the host owns and plug-ins read and extend in place.
class CProperty;

namespace Tz
{

// Results of interface operations.
enum eResult : int32_t
{
    eOk = 0,
    eBadArgument = 2,   // bad argument or nothing found
    eFailure = 4,
    eNotDone = 5,       // not supported or not done
    eUnknownInterface = 6,
    eNotReady = 8,      // core not ready, or a stream registered without a reader
    eTimeout = 11,
};

// The only interface version the host accepts in stPluginInfo.
constexpr uint32_t INTERFACE_VERSION = 0x00020000u;

// Identifiers for Query_Interface. Value 1 is not used.
enum eInterface : uint32_t
{
    eCore = 0,
    eTraceReader = 2,
    eTelemetryReader = 3,
    eStoragesEnumerator = 4,
    eStreams = 5,
    eImportProgress = 6,    // asked of a provider: its IImportProgress, lent for the provider's life
    eTraceReaders = 7,      // asked of a trace stream reader: a new ITraceReaders, released by the caller
    eServerCounts = 8,      // asked of a provider: its IServerCounts, lent for the provider's life
};
static_assert(sizeof(eInterface) == 4, "eInterface is 32-bit");

enum ePluginType : uint32_t
{
    ePluginProvider = 0,
    ePluginStorage = 1,
    ePluginViewer = 2,      // loaded in GUI mode
    ePluginViewerAlt = 3,   // loaded in the other mode
    ePluginDispatcher = 4,
    ePluginProcessor = 5,
};
static_assert(sizeof(ePluginType) == 4, "ePluginType is 32-bit");

enum eStreamConnection : uint32_t
{
    eStreamOnline = 0,      // "OnLine"
    eStreamOffline = 1,     // "OffLine"
    eStreamFinished = 2,    // "Finished"
};
static_assert(sizeof(eStreamConnection) == 4, "eStreamConnection is 32-bit");

// Trace levels as they appear in stTrace::dwLevel.
enum eLevel : uint32_t
{
    eLevelTrace = 0,
    eLevelDebug = 1,
    eLevelInfo = 2,
    eLevelWarning = 3,
    eLevelError = 4,
    eLevelCritical = 5,
};

// Absolute times are 100 ns ticks from 1601-01-01 UTC, stored as two halves, low half first.
constexpr uint64_t TICKS_1601_TO_1970 = 0x019DB1DED53E8000ull;

// ---------------------------------------------------------------------------------------------------------------
// Records

// Filled by a plug-in library's Get_Plugin_Info; naturally aligned.
struct stPluginInfo
{
    GUID        sGUID;          // the plug-in, and its configuration element
    uint32_t    dwType;         // ePluginType
    uint32_t    dwVersion;      // INTERFACE_VERSION
    uint64_t    qwReserved;     // 0
    const char* pFormats;       // file-dialog name filter or null; valid while the library is loaded
    char        pName[256];     // display name, configuration element name, property group name
};
static_assert(sizeof(stPluginInfo) == 296, "stPluginInfo size");
static_assert(offsetof(stPluginInfo, sGUID) == 0, "stPluginInfo layout");
static_assert(offsetof(stPluginInfo, dwType) == 16, "stPluginInfo layout");
static_assert(offsetof(stPluginInfo, dwVersion) == 20, "stPluginInfo layout");
static_assert(offsetof(stPluginInfo, qwReserved) == 24, "stPluginInfo layout");
static_assert(offsetof(stPluginInfo, pFormats) == 32, "stPluginInfo layout");
static_assert(offsetof(stPluginInfo, pName) == 40, "stPluginInfo layout");

#pragma pack(push, 1)

// An absolute time split into halves, low first (the bytes of a little-endian u64).
struct stTime
{
    uint32_t dwLow;
    uint32_t dwHigh;
};
static_assert(sizeof(stTime) == 8, "stTime size");

// Describes a stream; callers zero all of it before Get_Info.
struct stStreamInfo
{
    GUID                    sType;              // GUID_STREAM_TRACE or GUID_STREAM_TELEMETRY
    sockaddr_storage        sAddress;           // sender's address, IPv4 or IPv6
    char                    pNode[1025];        // sender's host name
    uint32_t                dwProcessId;
    stTime                  sProcessTime;       // start of the sending process
    char                    pProcessName[128];
    stTime                  sStreamTime;        // start of the stream: base of every record time
    char                    pStreamName[64];
    int32_t                 iTimeZone;          // sender's local time minus UTC, in seconds
    uint8_t                 pReserved[7];
};
static_assert(sizeof(sockaddr_storage) == 128, "sockaddr_storage is 128 bytes");
static_assert(sizeof(stStreamInfo) == 1392, "stStreamInfo size");
static_assert(offsetof(stStreamInfo, sType) == 0, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, sAddress) == 16, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, pNode) == 144, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, dwProcessId) == 1169, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, sProcessTime) == 1173, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, pProcessName) == 1181, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, sStreamTime) == 1309, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, pStreamName) == 1317, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, iTimeZone) == 1381, "stStreamInfo layout");
static_assert(offsetof(stStreamInfo, pReserved) == 1385, "stStreamInfo layout");

// One trace record; the caller zeroes it and sets pText and qwTextSize before Get_Trace.
// Reader-owned texts stay valid only until the next call on the same reader.
struct stTrace
{
    uint32_t    dwLevel;        // eLevel
    uint16_t    wID;            // call site in the sender
    uint32_t    dwSequence;
    uint8_t     bCPU;
    uint32_t    dwModuleID;
    uint32_t    dwThreadID;
    uint64_t    qwTime;         // 100 ns ticks from the stream's start time
    uint16_t    wLine;
    char*       pFilePath;      // reader-owned
    char*       pFileName;      // reader-owned
    char*       pFunction;      // reader-owned
    char*       pText;          // caller's buffer for the message
    uint64_t    qwTextSize;     // capacity of pText in bytes
    char*       pThreadName;    // reader-owned or null
    char*       pModuleName;    // reader-owned or null
    uint8_t     bReserved;
};
static_assert(sizeof(stTrace) == 86, "stTrace size");
static_assert(offsetof(stTrace, dwLevel) == 0, "stTrace layout");
static_assert(offsetof(stTrace, wID) == 4, "stTrace layout");
static_assert(offsetof(stTrace, dwSequence) == 6, "stTrace layout");
static_assert(offsetof(stTrace, bCPU) == 10, "stTrace layout");
static_assert(offsetof(stTrace, dwModuleID) == 11, "stTrace layout");
static_assert(offsetof(stTrace, dwThreadID) == 15, "stTrace layout");
static_assert(offsetof(stTrace, qwTime) == 19, "stTrace layout");
static_assert(offsetof(stTrace, wLine) == 27, "stTrace layout");
static_assert(offsetof(stTrace, pFilePath) == 29, "stTrace layout");
static_assert(offsetof(stTrace, pFileName) == 37, "stTrace layout");
static_assert(offsetof(stTrace, pFunction) == 45, "stTrace layout");
static_assert(offsetof(stTrace, pText) == 53, "stTrace layout");
static_assert(offsetof(stTrace, qwTextSize) == 61, "stTrace layout");
static_assert(offsetof(stTrace, pThreadName) == 69, "stTrace layout");
static_assert(offsetof(stTrace, pModuleName) == 77, "stTrace layout");
static_assert(offsetof(stTrace, bReserved) == 85, "stTrace layout");

struct stTelemetryInfo
{
    uint16_t wCounters;
    uint64_t qwDuration;        // 100 ns ticks
    uint64_t qwSamples;
};
static_assert(sizeof(stTelemetryInfo) == 18, "stTelemetryInfo size");
static_assert(offsetof(stTelemetryInfo, wCounters) == 0, "stTelemetryInfo layout");
static_assert(offsetof(stTelemetryInfo, qwDuration) == 2, "stTelemetryInfo layout");
static_assert(offsetof(stTelemetryInfo, qwSamples) == 10, "stTelemetryInfo layout");

// The caller zeroes it before Get_Counter.
struct stTelemetryCounter
{
    uint32_t    dwReserved1;
    double      dbMin;          // statistics
    double      dbMax;
    double      dbAvg;
    uint64_t    qwSamples;
    uint32_t    dwReserved2;
    double      dbRangeMin;     // name and limits
    double      dbAlarmMin;
    double      dbRangeMax;
    double      dbAlarmMax;
    char*       pName;          // reader-owned, UTF-8
};
static_assert(sizeof(stTelemetryCounter) == 80, "stTelemetryCounter size");
static_assert(offsetof(stTelemetryCounter, dwReserved1) == 0, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, dbMin) == 4, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, dbMax) == 12, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, dbAvg) == 20, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, qwSamples) == 28, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, dwReserved2) == 36, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, dbRangeMin) == 40, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, dbAlarmMin) == 48, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, dbRangeMax) == 56, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, dbAlarmMax) == 64, "stTelemetryCounter layout");
static_assert(offsetof(stTelemetryCounter, pName) == 72, "stTelemetryCounter layout");

struct stTelemetrySample
{
    uint64_t qwTime;            // 100 ns ticks from the stream's start time
    double   dbValue;
    uint16_t wID;               // counter
};
static_assert(sizeof(stTelemetrySample) == 18, "stTelemetrySample size");
static_assert(offsetof(stTelemetrySample, qwTime) == 0, "stTelemetrySample layout");
static_assert(offsetof(stTelemetrySample, dbValue) == 8, "stTelemetrySample layout");
static_assert(offsetof(stTelemetrySample, wID) == 16, "stTelemetrySample layout");

#pragma pack(pop)

// Naturally aligned: the caller presets dwLevel to 0 and brings the text buffer.
struct stStorageDescription
{
    uint32_t dwLevel;           // 0 to 3
    char*    pText;
    uint64_t qwTextSize;
};
static_assert(sizeof(stStorageDescription) == 24, "stStorageDescription size");
static_assert(offsetof(stStorageDescription, dwLevel) == 0, "stStorageDescription layout");
static_assert(offsetof(stStorageDescription, pText) == 8, "stStorageDescription layout");
static_assert(offsetof(stStorageDescription, qwTextSize) == 16, "stStorageDescription layout");

// The caller presets dwState to eStreamFinished and dwReserved to 0.
struct stStreamState
{
    uint32_t dwState;           // eStreamConnection
    uint32_t dwReserved;
};
static_assert(sizeof(stStreamState) == 8, "stStreamState size");
static_assert(offsetof(stStreamState, dwState) == 0, "stStreamState layout");
static_assert(offsetof(stStreamState, dwReserved) == 4, "stStreamState layout");

// ---------------------------------------------------------------------------------------------------------------
// Interfaces. No destructor is virtual: objects end through their own Release. Comments give the slot numbers.

class ITraceReader;
class ITelemetryReader;
class IStreamEx;

class IUnknown
{
public:
    virtual int32_t Query_Interface(eInterface id, void*& out) = 0;     // slot 0
    virtual int32_t Add_Ref() = 0;                                       // slot 1
    virtual int32_t Release() = 0;                                       // slot 2
};

// Made by a storage plug-in for a new stream and handed on to the provider; the host calls nothing on it.
class IStorage
{
};

class IStorageReader : public virtual IUnknown
{
public:
    virtual int32_t Get_Info(stStreamInfo* info) = 0;                              // slot 3
    // The text is allocated by the reader; the caller frees it with free().
    virtual int32_t Get_Path(const char** path) = 0;                               // slot 4
    virtual int32_t Get_Size(uint64_t* size) = 0;                                  // slot 5
    virtual int32_t Get_Description(stStorageDescription* description) = 0;        // slot 6
    virtual int32_t Delete() = 0;                                                  // slot 7
};

// Non-virtual single base: the core as IUnknown and as ICore is one address.
class ICore : public IUnknown
{
public:
    virtual int32_t Create_Storage(stStreamInfo* info, IStorage*& storage) = 0;                        // slot 3
    virtual int32_t Register_New_Stream(const void* context, IStorageReader* reader, IStreamEx* stream) = 0; // 4
};

class IStreams : public virtual IUnknown
{
public:
    virtual int32_t Pull(IStorageReader*& reader, IStreamEx*& stream, unsigned int timeout_ms) = 0;  // slot 3
};

class IPlugin
{
public:
    virtual int32_t Get_Info(stPluginInfo& info) = 0;                    // slot 0
    virtual int32_t Get_Node(IBNode*& node) = 0;                         // slot 1
    virtual int32_t Get_Prop(CProperty*& prop) = 0;                      // slot 2
    virtual int32_t Is_Stream_Supported(const GUID* type) = 0;           // slot 3
    virtual int32_t Add_Ref() = 0;                                       // slot 4
    virtual int32_t Release() = 0;                                       // slot 5
};

class IPluginsEnumerator
{
public:
    virtual unsigned int Get_Count() = 0;                                // slot 0
    virtual IPlugin* Get_Plugin(size_t index) = 0;                       // slot 1, lent
    virtual int32_t Add_Ref() = 0;                                       // slot 2
    virtual int32_t Release() = 0;                                       // slot 3
};

class IViewer;

// Not reference counted: lent to each viewer for the viewer's whole life.
class IViewersEnumerator
{
public:
    virtual unsigned int GetViewersCount() = 0;                          // slot 0
    virtual IViewer* GetViewer(unsigned int index) = 0;                  // slot 1
};

class IViewer
{
public:
    virtual int32_t Show() = 0;                                          // slot 0
    virtual int32_t Close() = 0;                                         // slot 1
    virtual int32_t Set_Position(IViewer* sender, unsigned int year, unsigned int month, unsigned int day,
                                 unsigned int hour, unsigned int minute, unsigned int second,
                                 unsigned int millisecond, unsigned int microsecond,
                                 unsigned int hundred_ns) = 0;           // slot 2
    virtual int32_t Set_Visible(unsigned int visible) = 0;               // slot 3
    virtual int32_t Closed() = 0;                                        // slot 4
    virtual int32_t Add_Ref() = 0;                                       // slot 5
    virtual int32_t Release() = 0;                                       // slot 6
};

// Check may be called from several threads at once: a reader shares a long filter between its threads.
class ITraceFilter
{
public:
    virtual int32_t Check(const stTrace* record) = 0;                    // slot 0: 0 match, 2 no match
    virtual int32_t Is_Text_Search() = 0;                                // slot 1
    virtual int32_t Add_Ref() = 0;                                       // slot 2
    virtual int32_t Release() = 0;                                       // slot 3
};

// Called concurrently from several threads of a viewer.
class ITraceReader
{
public:
    virtual int32_t Get_Counters(const uint64_t** counters) = 0;                                // slot 0
    virtual int32_t Get_Count(uint64_t* count) = 0;                                             // slot 1
    virtual int32_t Get_Trace(uint64_t index, stTrace* record, unsigned int with_texts) = 0;    // slot 2
    virtual int32_t Set_Filter(ITraceFilter* filter, const char* path, ITraceReader** filtered) = 0; // slot 3
    virtual int32_t Get_Filter_Status(uint32_t* percent) = 0;                                   // slot 4
    virtual int32_t Clr_Filter(unsigned int discard) = 0;                                       // slot 5
    virtual int32_t Add_Ref() = 0;                                                              // slot 6
    virtual int32_t Release() = 0;                                                              // slot 7
};

// Optional, offered by a trace stream reader that can decode on several threads at once. It opens, for a trace
// reader this stream reader handed out (or a filtered reader made from one), a second reader of the same records
// that decodes apart from every other reader: a viewer that reads a long stretch gives each of its threads one and
// they read at once instead of in turn. Any thread.
class ITraceReaders
{
public:
    // own: a new reader (the caller releases it) that answers Get_Count, Get_Counters and Get_Trace as `reader`
    // does, for one thread at a time; it filters nothing (Set_Filter answers eNotDone). eUnknownInterface when
    // `reader` is not one of this stream's, eBadArgument for a null argument.
    virtual int32_t Open_Own_Reader(ITraceReader* reader, ITraceReader** own) = 0;             // slot 0
    virtual int32_t Add_Ref() = 0;                                                              // slot 1
    virtual int32_t Release() = 0;                                                              // slot 2
};

// Called concurrently from the telemetry viewer's threads.
class ITelemetryReader
{
public:
    virtual int32_t Get_Info(stTelemetryInfo* info) = 0;                                        // slot 0
    virtual int32_t Get_Next_Counter(uint16_t* id) = 0;                                         // slot 1
    virtual uint32_t Get_New_Counters_Count() = 0;                                              // slot 2
    virtual int32_t Get_Counter(uint16_t id, stTelemetryCounter* counter, uint32_t flags) = 0;  // slot 3
    virtual int32_t Get_Nearest_Index(uint64_t time, uint64_t* index) = 0;                      // slot 4
    virtual int32_t Get_Samples(uint64_t first, stTelemetrySample* samples, uint32_t capacity,
                                uint32_t* count) = 0;                                           // slot 5
    virtual int32_t Add_Ref() = 0;                                                              // slot 6
    virtual int32_t Release() = 0;                                                              // slot 7
};

// A live stream. Slots 0 and 3 are never called by this system but keep their places.
class IStreamEx
{
public:
    virtual int32_t Reserved_Slot0() = 0;                                // slot 0
    virtual int32_t Add_Ref() = 0;                                       // slot 1
    virtual int32_t Release() = 0;                                       // slot 2
    virtual int32_t Reserved_Slot3() = 0;                                // slot 3
    virtual int32_t Is_Active(uint32_t* active) = 0;                     // slot 4
    virtual int32_t Get_Connection_State(stStreamState* state) = 0;      // slot 5
    virtual int32_t Get_Prop(CProperty*& prop) = 0;                      // slot 6
    virtual int32_t Close() = 0;                                         // slot 7
};

// A provider calls the core's Create_Storage and Register_New_Stream from threads of its own. Its last Release must
// stop and join those threads: the host releases providers before the dispatchers, storages and libraries those
// threads reach, and from the start of its teardown it answers both calls with 8.
class IProvider : public virtual IUnknown
{
public:
    virtual int32_t Import(const char* path, uint64_t* reserved) = 0;    // slot 3
    virtual int32_t Reserved_Slot4() = 0;                                // slot 4, never called
    virtual int32_t Reserved_Slot5() = 0;                                // slot 5, never called
    virtual int32_t BreakdownNotify() = 0;                               // slot 6, from the crash handler
};

// How far the imports a provider was given are: bytes replayed and bytes given, both 0 once all are done. Any thread.
class IImportProgress
{
public:
    virtual int32_t Get_Import_Progress(uint64_t* done, uint64_t* total) = 0;    // slot 0
};

// What a provider's server end refused or dropped since it started, for the user to see without a log. Fields are
// only ever added at the end: the caller sets qwSize to the size it knows and the provider fills no more than that.
struct stServerCounts
{
    uint64_t qwSize;                // sizeof(stServerCounts) as the caller knows it
    uint64_t qwRefusedStreams;      // new streams refused by the bounds on streams
    uint64_t qwYieldedStreams;      // silent streams that gave their place to a new one
    uint64_t qwEvictedClients;      // clients forgotten to make room (memory or client IDs short)
    uint64_t qwFloodHellos;         // hellos dropped: too many new connections a second from one address
    uint64_t qwStrangers;           // datagrams from senders without a connection (their data dropped)
    uint64_t qwSocketDrops;         // datagrams the system dropped at the full socket
    uint64_t qwMalformed;           // datagrams dropped as malformed
    uint64_t qwRefusedWindows;      // windows not acknowledged because they held records of a refused stream
    uint64_t qwOrphanRecords;       // records of channels that never announced themselves (no stream to hold them)
    uint64_t qwNoFilesStreams;      // new streams refused: no storage could be made, the server out of open files
    uint64_t qwNoStorageStreams;    // new streams refused: no storage could be made for another reason
    uint64_t qwLivePortHellos;      // hellos of another process from a port whose sender was heard in the last 2 s
    uint64_t qwUnkeptTraceStreams;      // new trace streams taken and let go: no storage plug-in keeps their type
    uint64_t qwUnkeptTelemetryStreams;  // new telemetry streams taken and let go: no storage plug-in keeps their type
    uint64_t qwNoFilesPrograms;     // the programs whose new streams were refused for want of open files, each once
    uint64_t qwNoStoragePrograms;   // the programs whose new streams were refused for want of storage, each once
    uint64_t qwNoMemoryStreams;     // new streams refused: the live streams held all the memory they may
    uint64_t qwNoMemoryPrograms;    // the programs whose new streams were refused for want of memory, each once
    // Of the attempts refused for want of open files, of storage and of memory, those of programs past the ones the
    // provider remembers: each counted, since whose they are cannot be told (their programs are not counted).
    uint64_t qwNoFilesUnremembered;
    uint64_t qwNoStorageUnremembered;
    uint64_t qwNoMemoryUnremembered;
    // Of the programs refused for want of memory, those shut out: none of their streams was taken at a refusal (the
    // others were refused a stream beside those they had). Each once.
    uint64_t qwNoMemoryShutOutPrograms;
};
static_assert(sizeof(stServerCounts) == 184, "stServerCounts size");
static_assert(offsetof(stServerCounts, qwNoFilesStreams) == 80, "stServerCounts fields");
static_assert(offsetof(stServerCounts, qwUnkeptTraceStreams) == 104, "stServerCounts fields");
static_assert(offsetof(stServerCounts, qwNoFilesPrograms) == 120, "stServerCounts fields");
static_assert(offsetof(stServerCounts, qwNoStoragePrograms) == 128, "stServerCounts fields");
static_assert(offsetof(stServerCounts, qwNoMemoryStreams) == 136, "stServerCounts fields");
static_assert(offsetof(stServerCounts, qwNoMemoryPrograms) == 144, "stServerCounts fields");
static_assert(offsetof(stServerCounts, qwNoMemoryUnremembered) == 168, "stServerCounts fields");
static_assert(offsetof(stServerCounts, qwNoMemoryShutOutPrograms) == 176, "stServerCounts fields");

// Any thread.
class IServerCounts
{
public:
    virtual int32_t Get_Server_Counts(stServerCounts* counts) = 0;             // slot 0
};

class IDispatcher : public virtual IUnknown
{
public:
    virtual int32_t Initialize() = 0;                                    // slot 3
    virtual IPlugin* Dispatch(const stStreamInfo& info) = 0;             // slot 4, lent
    virtual uint8_t GetPriority() = 0;                                   // slot 5, higher first
};

class IProcessor : public virtual IUnknown
{
public:
    virtual int32_t Initialize() = 0;                                    // slot 3
};

// ---------------------------------------------------------------------------------------------------------------
// Exports of plug-in libraries, looked up by these exact names.

using tGet_Plugin_Info = int (*)(stPluginInfo* info);
using tIs_Stream_Supported = int (*)(const GUID* type);
using tCreate_Viewer = int (*)(IViewer** viewer, void* parent, IBNode* node, IStorageReader* reader,
                               IStreamEx* stream, CProperty* prop, IViewersEnumerator* viewers);
using tCreate_Provider = int (*)(IUnknown* core, IBNode* node, CProperty* prop, IProvider** provider);
using tCreate_Storage = int (*)(IStorage** storage, stStreamInfo* info, IBNode* node, CProperty* prop);
using tOpen_Storage = int (*)(IStorageReader** reader, IBNode* node, CProperty* prop, const char* path);
using tCreate_Dispatcher = int (*)(IUnknown* core, IBNode* node, CProperty* prop, IDispatcher** dispatcher);
using tCreate_Processor = int (*)(IUnknown* core, IBNode* node, CProperty* prop, IProcessor** processor);
// Optional, any kind: what is wrong with the plug-in's own settings, told to the user at start. Writes UTF-8 lines
// (nothing when all is usable) into text, terminated within size bytes; eOk, or eNotDone when all is usable. The
// plug-in goes on with its defaults for what it reports. The node is the plug-in's configuration element as read
// from the file (the group may already hold values clamped into their ranges).
using tCheck_Settings = int (*)(IBNode* node, CProperty* prop, char* text, uint32_t size);

} // namespace Tz

// A plug-in library defines the exports of its kind with this mark (unmangled, visible).
#define TZ_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((visibility("default"))) int Get_Plugin_Info(Tz::stPluginInfo* info);
__attribute__((visibility("default"))) int Is_Stream_Supported(const GUID* type);
__attribute__((visibility("default"))) int Create_Viewer(Tz::IViewer** viewer, void* parent, Tz::IBNode* node,
                                                         Tz::IStorageReader* reader, Tz::IStreamEx* stream,
                                                         CProperty* prop, Tz::IViewersEnumerator* viewers);
__attribute__((visibility("default"))) int Create_Provider(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop,
                                                           Tz::IProvider** provider);
__attribute__((visibility("default"))) int Create_Storage(Tz::IStorage** storage, Tz::stStreamInfo* info,
                                                          Tz::IBNode* node, CProperty* prop);
__attribute__((visibility("default"))) int Open_Storage(Tz::IStorageReader** reader, Tz::IBNode* node,
                                                        CProperty* prop, const char* path);
__attribute__((visibility("default"))) int Create_Dispatcher(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop,
                                                             Tz::IDispatcher** dispatcher);
__attribute__((visibility("default"))) int Create_Processor(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop,
                                                            Tz::IProcessor** processor);
__attribute__((visibility("default"))) int Check_Settings(Tz::IBNode* node, CProperty* prop, char* text,
                                                          uint32_t size);
}
