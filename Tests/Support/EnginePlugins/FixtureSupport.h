// Shared plumbing of the fixture plug-ins: a journal file every fixture appends its calls to, per-kind load
// indices (so a test can give the first, second, third library of a kind a different behaviour whatever
// order the folder listing yields), and the in-memory stream objects that storages and providers hand out.
// This library is itself a plain shared library without plug-in exports, so a program folder holding it also
// exercises the refusal of non-plug-in libraries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Interfaces/TzPlugin.h"

#define FIXTURE_API __attribute__((visibility("default")))

namespace Fixture
{

// Environment variables read by the fixtures.
constexpr const char* ENV_JOURNAL = "ZELMAR_FIXTURE_JOURNAL";           // journal file (no journal without it)
constexpr const char* ENV_QUIET = "ZELMAR_FIXTURE_QUIET";               // 1: hot-path calls are not journalled
constexpr const char* ENV_PRIORITIES = "ZELMAR_FIXTURE_PRIORITIES";     // "5,9,5": dispatcher priority by index
constexpr const char* ENV_DISPATCH = "ZELMAR_FIXTURE_DISPATCH";         // "none": dispatchers have no choice
constexpr const char* ENV_VIEWER_NULL = "ZELMAR_FIXTURE_VIEWER_NULL";   // 1: Create_Viewer builds nothing
constexpr const char* ENV_AT_START = "ZELMAR_FIXTURE_AT_START";         // streams a provider registers at creation
constexpr const char* ENV_PROVIDER_FAIL = "ZELMAR_FIXTURE_PROVIDER_FAIL"; // 1: Create_Provider answers 4

// Appends one line "<text>\n" to the journal with a single write, so lines of several threads never mix.
FIXTURE_API void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
FIXTURE_API bool Quiet();

// 0, 1, 2 ... for successive calls with the same kind within the process.
FIXTURE_API unsigned Next_Index(const char* kind);

FIXTURE_API long Env_Int(const char* name, long fallback);
// The index-th comma-separated number of a variable, or fallback.
FIXTURE_API long Env_List(const char* name, unsigned index, long fallback);
FIXTURE_API std::string Env_Text(const char* name);

// A GUID of its own for every fixture name.
FIXTURE_API GUID Guid_Of(const char* name);

FIXTURE_API void Fill_Info(Tz::stPluginInfo* info, const char* name, Tz::ePluginType type,
                           uint32_t version = Tz::INTERFACE_VERSION);

// A stored stream: a reader of the given stream type over a few records or samples kept in memory.
// The stream name ends up in stStreamInfo, so a holder can tell readers apart. Count 1 for the caller. Get_Path
// gives the path when one is given (a stream opened from a file), else a made-up one that is not on disk.
FIXTURE_API Tz::IStorageReader* New_Reader(const char* owner, const GUID& type, const char* streamName,
                                           const char* path = nullptr);
// A live stream object, count 1 for the caller.
FIXTURE_API Tz::IStreamEx* New_Stream(const char* owner, const char* streamName);

// Readers and live streams made by New_Reader and New_Stream that are still alive.
FIXTURE_API long Live_Objects();

// What the readers and live streams of one stream name answer. A test in the same process sets it before or
// while the stream lives; streams without a control answer the defaults below.
struct stStreamControl
{
    int family = 0;                     // 0: no address; AF_INET or AF_INET6 with the bytes below
    uint8_t address[16] = {};
    std::string host = "localhost";
    uint32_t pid = 4242;
    std::string process = "fixture";
    uint64_t processTime = 0;           // 0: the fixture's fixed start time
    uint32_t level = 0;                 // description level
    std::string description = "stored";
    int32_t activeResult = 0;           // what Is_Active answers, and the value it gives when that is 0
    uint32_t active = 1;
    int32_t stateResult = 0;            // what Get_Connection_State answers, and the state it gives then
    uint32_t state = Tz::eStreamOnline;
    int32_t deleteResult = 0;           // what the reader's Delete answers
    bool withProperties = false;        // the live stream's Get_Prop hands out a settings group
    bool empty = false;                 // a trace stream's reader holds no record (set before it is made)
};
FIXTURE_API void Set_Control(const char* streamName, const stStreamControl& control);
FIXTURE_API stStreamControl Get_Control(const char* streamName);
FIXTURE_API void Clear_Controls();

// Calls that tests put in order, recorded in memory as "<what> <stream name>": viewer-create (with " stream" or
// " nostream"), viewer-visible (with " 0" or " 1"), viewer-close, viewer-gone, stream-close, stream-gone,
// reader-delete, reader-gone.
FIXTURE_API void Record(const std::string& event);
FIXTURE_API std::vector<std::string> Events();
FIXTURE_API void Clear_Events();
// Whether the viewers' Show calls are recorded too ("viewer-show"); off by default, so that the lists above stay as
// the tests that do not ask for them expect.
FIXTURE_API void Record_Shows(bool on);
FIXTURE_API bool Recording_Shows();

// Hands out a live stream's settings group (one reference) for streams whose control asks for one.
FIXTURE_API void Set_Property_Hook(CProperty* (*hook)());

// Streams the fixture providers of this process have registered so far.
FIXTURE_API void Count_Registered();
FIXTURE_API unsigned long Registered();

} // namespace Fixture
