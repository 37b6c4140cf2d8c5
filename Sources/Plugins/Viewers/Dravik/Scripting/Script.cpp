#include "Script.h"

#include "ITimeFormatter.h"
#include "Shared/Clock.h"

#include <lua.hpp>

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <unistd.h>

// Lua reports errors with longjmp: every function below that Lua calls (and that may raise an error) keeps only
// plain values on its frame, never an object with a destructor.

namespace {

const char* const ERR_LOAD = "<font color=\"red\"><b>ERROR</b>:</font> Can't load script";
const char* const ERR_RUN = "<font color=\"red\"><b>ERROR</b>:</font> Lua script has wrong syntax";
const char* const ERR_NO_PUSH =
    "<font color=\"red\"><b>ERROR</b>:</font> Function \"K3_Telemetry_Push_Sample()\" doesn't exists!";
const char* const ERR_INIT = "<font color=\"red\"><b>ERROR</b>:</font> can't call K3_Telemetry_Init() function";
const char* const ERR_REPORT =
    "<font color=\"red\"><b>ERROR</b>:</font> can't call K3_Telemetry_Get_Report() function";
const char* const ERR_PUSH =
    "<font color=\"red\"><b>ERROR</b>:</font> while calling K3_Telemetry_Push_Sample() function";
const char* const ERR_TIME = "<font color=\"red\"><b>ERROR</b>:</font> script interrupted: time limit exceeded";
const char* const ERR_STOP = "<font color=\"red\"><b>ERROR</b>:</font> script interrupted: stopped";
const char* const ERR_TIME_FORMAT = "ERROR: time formatting";

// Instructions between two looks of the hook at the stop flag and the clock.
constexpr int HOOK_COUNT = 1000;
// Function calls (a C library loop calling metamethods makes nothing else) between two such looks.
constexpr uint32_t HOOK_CALLS = 256;
// Every Lua instruction and every function call reach the hook: a loop inside a library function that calls
// functions (metamethods, comparators) is seen like Lua code. One library call that calls nothing (a pattern that
// backtracks long) is never seen while it works: the budget or a stop takes effect once it has returned.
constexpr int HOOK_MASK = LUA_MASKCOUNT | LUA_MASKCALL;
constexpr int NO_REF = -1;

struct sInitArgs
{
    const char* name;
    size_t      length;
    double      min;
    double      max;
};

// The error value as text, the way Lua would turn it into a string, but without touching the state: converting a
// number in place could itself fail outside a protected call. False when the value is neither string nor number.
bool Value_Text(lua_State* L, int index, QString& text)
{
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING) {
        text = QString::fromUtf8(lua_tostring(L, index));
        return true;
    }
    if (type != LUA_TNUMBER) {
        return false;
    }
    char buffer[64];
    if (lua_isinteger(L, index)) {
        snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(lua_tointeger(L, index)));
    } else {
        snprintf(buffer, sizeof(buffer), "%.14g", static_cast<double>(lua_tonumber(L, index)));
        if (buffer[strspn(buffer, "-0123456789")] == '\0') {
            strncat(buffer, ".0", sizeof(buffer) - strlen(buffer) - 1);
        }
    }
    text = QString::fromUtf8(buffer);
    return true;
}

// "load" of the scripts: the original one with its mode forced to text, so no binary chunk gets in that way.
int fnLoad_Text(lua_State* L)
{
    if (lua_gettop(L) < 3) {
        lua_settop(L, 3);
    }
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// "setmetatable" of the scripts: finalizers run with the debug hooks off, so a finalizer that never ends could not
// be cut; a metatable that would make its table finalizable is refused.
int fnSet_Metatable(lua_State* L)
{
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL) {
            return luaL_error(L, "__gc metamethods are not allowed");
        }
        lua_pop(L, 1);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// The sandbox: the libraries a computation needs, nothing that reaches files, processes or other code.
int fnSetup(lua_State* L)
{
    static const luaL_Reg LIBRARIES[] = {
        {"_G", luaopen_base},
        {LUA_STRLIBNAME, luaopen_string},
        {LUA_TABLIBNAME, luaopen_table},
        {LUA_MATHLIBNAME, luaopen_math},
        {LUA_UTF8LIBNAME, luaopen_utf8},
        {LUA_COLIBNAME, luaopen_coroutine},
    };
    for (const luaL_Reg& library : LIBRARIES) {
        luaL_requiref(L, library.name, library.func, 1);
        lua_pop(L, 1);
    }
    for (const char* name : {"dofile", "loadfile", "require"}) {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
    lua_getglobal(L, "load");
    lua_pushcclosure(L, fnLoad_Text, 1);
    lua_setglobal(L, "load");
    lua_getglobal(L, "setmetatable");
    lua_pushcclosure(L, fnSet_Metatable, 1);
    lua_setglobal(L, "setmetatable");
    return 0;
}

// Result: the registry reference of the push function, or NO_REF.
int fnRegister(lua_State* L)
{
    lua_pushcfunction(L, fnLua_Format_Time);
    lua_setglobal(L, "K3_Telemetry_Fotmat_Time");
    lua_getglobal(L, "K3_Telemetry_Push_Sample");
    if (lua_isnil(L, -1)) {
        lua_pushinteger(L, NO_REF);
        return 1;
    }
    lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
    return 1;
}

// Argument 1: sInitArgs. A script without the function has nothing to initialise.
int fnCall_Init(lua_State* L)
{
    const sInitArgs* args = static_cast<const sInitArgs*>(lua_touserdata(L, 1));
    lua_getglobal(L, "K3_Telemetry_Init");
    if (lua_isnil(L, -1)) {
        return 0;
    }
    lua_pushnumber(L, CScript::CONTEXT);
    lua_pushlstring(L, args->name, args->length);
    lua_pushnumber(L, args->min);
    lua_pushnumber(L, args->max);
    lua_call(L, 4, 0);
    return 0;
}

// Result: the report as a string; numbers become their text, anything else (nil, a table, no function) empty.
int fnCall_Report(lua_State* L)
{
    lua_getglobal(L, "K3_Telemetry_Get_Report");
    if (lua_isnil(L, -1)) {
        lua_pushliteral(L, "");
        return 1;
    }
    lua_call(L, 0, 1);
    if (lua_type(L, -1) == LUA_TNUMBER) {
        lua_tolstring(L, -1, nullptr);
    } else if (lua_type(L, -1) != LUA_TSTRING) {
        lua_pushliteral(L, "");
    }
    return 1;
}

struct sFunction
{
    const char*   name;
    lua_CFunction function;
};

// Argument 1: sFunction.
int fnAdd_Function(lua_State* L)
{
    const sFunction* added = static_cast<const sFunction*>(lua_touserdata(L, 1));
    lua_pushcfunction(L, added->function);
    lua_setglobal(L, added->name);
    return 0;
}

int fnUnref(lua_State* L)
{
    luaL_unref(L, LUA_REGISTRYINDEX, static_cast<int>(lua_tointeger(L, 1)));
    return 0;
}

} // namespace

int fnLua_Format_Time(lua_State* L)
{
    CScript* script = *static_cast<CScript**>(lua_getextraspace(L));
    const double context = luaL_checknumber(L, 1);
    const double time = luaL_checknumber(L, 2);
    char buffer[128];
    const char* text = ERR_TIME_FORMAT;
    if (context == CScript::CONTEXT) {
        // Negative times and NaN are 0 (NaN fails every comparison); times beyond the range saturate.
        uint64_t ticks = 0;
        if (time >= 18446744073709551616.0) {
            ticks = UINT64_MAX;
        } else if (time > 0) {
            ticks = static_cast<uint64_t>(time);
        }
        if (script->Format_Time(ticks, buffer, sizeof(buffer))) {
            text = buffer;
        }
    }
    lua_pushstring(L, text);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------

CScript::CScript(const QString& text, ITimeFormatter* formatter, const std::atomic<bool>* abandon)
    : m_pFormatter(formatter)
    , m_pLua(nullptr)
    , m_iPush_Ref(NO_REF)
    , m_dwFailed(0)
    , m_dbMin(0)
    , m_dbMax(0)
    , m_sMemory{0, MEMORY_LIMIT}
    , m_bStop(false)
    , m_pAbandon(abandon)
    , m_dwCall(0)
    , m_dwLook_Call(0)
    , m_dwCall_Start(0)
    , m_dwHook_Calls(0)
    , m_bCutting(false)
    , m_pCut_Reason(nullptr)
    , m_iWaiting(0)
{
    CEnter guard(this);
    Load(text);
}

CScript::~CScript()
{
    Close();
}

QString CScript::Description(const QString& text)
{
    static const QString OPEN = QStringLiteral("<Info>");
    static const QString CLOSE = QStringLiteral("</Info>");
    const int open = text.indexOf(OPEN, 0, Qt::CaseInsensitive);
    if (open < 0) {
        return QString();
    }
    const int from = open + OPEN.size();
    const int close = text.indexOf(CLOSE, from, Qt::CaseInsensitive);
    if (close < 0) {
        return QString();
    }
    return text.mid(from, close - from);
}

void CScript::Fail(const char* text)
{
    m_sReport = QString::fromUtf8(text);
    m_dwFailed = 1;
}

bool CScript::Load(const QString& text)
{
    m_sDescription = Description(text);
    const QByteArray utf8 = text.toUtf8();

    m_pLua = lua_newstate(fnAlloc, &m_sMemory);
    if (!m_pLua) {
        Fail(ERR_LOAD);
        return false;
    }
    // Coroutines copy this area when they are made: every thread of the state finds its script.
    *static_cast<CScript**>(lua_getextraspace(m_pLua)) = this;
    lua_sethook(m_pLua, fnHook, HOOK_MASK, HOOK_COUNT);

    lua_pushcfunction(m_pLua, fnSetup);
    if (lua_pcall(m_pLua, 0, 0, 0) != LUA_OK) {
        Fail(ERR_LOAD);
        Close();
        return false;
    }
    // Text only: a precompiled chunk is refused like any text that does not compile.
    if (luaL_loadbufferx(m_pLua, utf8.constData(), static_cast<size_t>(utf8.size()), "=Script", "t") != LUA_OK) {
        Fail(ERR_LOAD);
        Close();
        return false;
    }
    if (!Call(0, 0, ERR_RUN)) {
        Close();
        return false;
    }
    lua_pushcfunction(m_pLua, fnRegister);
    if (!Call(0, 1, ERR_NO_PUSH)) {
        Close();
        return false;
    }
    m_iPush_Ref = static_cast<int>(lua_tointeger(m_pLua, -1));
    lua_settop(m_pLua, 0);
    if (m_iPush_Ref < 0) {
        m_iPush_Ref = NO_REF;
        Fail(ERR_NO_PUSH);
        Close();
        return false;
    }
    return true;
}

bool CScript::Call(int nargs, int nresults, const char* fallback)
{
    // The clock is read at the call's first look by the hook, not here: a sample push stays cheap.
    ++m_dwCall;
    m_bCutting = false;
    const int status = lua_pcall(m_pLua, nargs, nresults, 0);
    if (m_bCutting) {
        m_bCutting = false;
        lua_sethook(m_pLua, fnHook, HOOK_MASK, HOOK_COUNT);
    }
    if (status == LUA_OK) {
        return true;
    }
    QString text;
    // An error text that is empty as shown (error("") or one that begins with a zero byte) would leave the user
    // nothing to read: the call's own text stands in for it.
    if (Value_Text(m_pLua, -1, text) && !text.isEmpty()) {
        m_sReport = text;
        m_dwFailed = 1;
    } else {
        Fail(fallback);
    }
    lua_settop(m_pLua, 0);
    return false;
}

void CScript::fnHook(lua_State* L, lua_Debug* ar)
{
    CScript* self = *static_cast<CScript**>(lua_getextraspace(L));
    if (ar->event == LUA_HOOKCALL && !self->m_bCutting && ++self->m_dwHook_Calls % HOOK_CALLS != 0) {
        return;
    }
    Cut_If_Due(L);
}

void CScript::Cut_If_Due(lua_State* L)
{
    CScript* self = *static_cast<CScript**>(lua_getextraspace(L));
    if (!self->m_bCutting) {
        const char* reason = nullptr;
        const uint32_t now = GetTickCount();
        if (self->m_bStop.load(std::memory_order_relaxed) ||
            (self->m_pAbandon && self->m_pAbandon->load(std::memory_order_relaxed))) {
            reason = ERR_STOP;
        } else if (self->m_dwLook_Call != self->m_dwCall) {
            self->m_dwLook_Call = self->m_dwCall;
            self->m_dwCall_Start = now;
        } else if (GetTickInterval(self->m_dwCall_Start, now) >= TIME_BUDGET_MS) {
            reason = ERR_TIME;
        }
        if (!reason) {
            return;
        }
        // From now on every instruction and every call fails until the call has returned, in the coroutine and in
        // the main thread, so neither pcall nor a coroutine can swallow the stop.
        self->m_bCutting = true;
        self->m_pCut_Reason = reason;
        lua_sethook(L, fnHook, HOOK_MASK, 1);
        if (L != self->m_pLua) {
            lua_sethook(self->m_pLua, fnHook, HOOK_MASK, 1);
        }
    }
    lua_pushstring(L, self->m_pCut_Reason);
    lua_error(L);
}

void* CScript::fnAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    sMemory* memory = static_cast<sMemory*>(ud);
    const size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        memory->used -= old;
        return nullptr;
    }
    // Growth beyond the limit is refused, which Lua turns into its memory error; shrinking always succeeds.
    if (nsize > old && nsize - old > memory->limit - memory->used) {
        return nullptr;
    }
    void* block = realloc(ptr, nsize);
    if (!block) {
        return nullptr;
    }
    memory->used = memory->used - old + nsize;
    return block;
}

void CScript::Close()
{
    CEnter guard(this);
    if (!m_pLua) {
        return;
    }
    if (m_iPush_Ref != NO_REF) {
        lua_pushcfunction(m_pLua, fnUnref);
        lua_pushinteger(m_pLua, m_iPush_Ref);
        lua_pcall(m_pLua, 1, 0, 0);
        lua_settop(m_pLua, 0);
        m_iPush_Ref = NO_REF;
    }
    lua_close(m_pLua);
    m_pLua = nullptr;
}

void CScript::Forget_Formatter()
{
    std::lock_guard<std::mutex> guard(m_cFormatterLock);
    m_pFormatter = nullptr;
}

bool CScript::Format_Time(uint64_t time, char* buffer, size_t size)
{
    if (size == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_cFormatterLock);
    buffer[0] = '\0';
    if (!m_pFormatter || !m_pFormatter->Format_Time(time, buffer, size)) {
        return false;
    }
    buffer[size - 1] = '\0';
    return true;
}

bool CScript::Add_Function(const char* name, lua_CFunction function)
{
    CEnter guard(this);
    if (m_dwFailed || !m_pLua || !name || !function) {
        return false;
    }
    sFunction added{name, function};
    lua_pushcfunction(m_pLua, fnAdd_Function);
    lua_pushlightuserdata(m_pLua, &added);
    const bool done = lua_pcall(m_pLua, 1, 0, 0) == LUA_OK;
    lua_settop(m_pLua, 0);
    return done;
}

bool CScript::Init(const QString& name, double min, double max)
{
    CEnter guard(this);
    if (m_dwFailed || !m_pLua) {
        return false;
    }
    m_sName = name;
    m_dbMin = min;
    m_dbMax = max;
    return Init_Locked();
}

bool CScript::ReInit()
{
    CEnter guard(this);
    if (m_dwFailed || !m_pLua) {
        return false;
    }
    return Init_Locked();
}

bool CScript::Init_Locked()
{
    const QByteArray name = m_sName.toUtf8();
    sInitArgs args{name.constData(), static_cast<size_t>(name.size()), m_dbMin, m_dbMax};
    lua_pushcfunction(m_pLua, fnCall_Init);
    lua_pushlightuserdata(m_pLua, &args);
    if (!Call(1, 0, ERR_INIT)) {
        Close();
        return false;
    }
    return true;
}

const QString& CScript::GetReport()
{
    CEnter guard(this);
    if (!m_dwFailed && m_pLua) {
        lua_pushcfunction(m_pLua, fnCall_Report);
        if (Call(0, 1, ERR_REPORT)) {
            // The report ends at its first zero byte.
            const char* text = lua_tostring(m_pLua, -1);
            m_sReport = QString::fromUtf8(text ? text : "");
            lua_settop(m_pLua, 0);
        }
    }
    return m_sReport;
}

QString CScript::Last_Report()
{
    CEnter guard(this);
    return m_sReport;
}

bool CScript::Push_Sample(uint64_t time, double value)
{
    CEnter guard(this);
    return Push_Sample_Locked(time, value);
}

bool CScript::Push_Sample_Locked(uint64_t time, double value)
{
    if (m_dwFailed || !m_pLua) {
        return false;
    }
    lua_rawgeti(m_pLua, LUA_REGISTRYINDEX, m_iPush_Ref);
    lua_pushnumber(m_pLua, static_cast<lua_Number>(time));
    lua_pushnumber(m_pLua, value);
    return Call(2, 0, ERR_PUSH);
}

void CScript::Begin_Pushes()
{
    m_cLock.Lock();
}

void CScript::Yield_Pushes()
{
    if (m_iWaiting.load(std::memory_order_relaxed) > 0) {
        m_cLock.Unlock();
        sched_yield();
        m_cLock.Lock();
    }
}

void CScript::End_Pushes()
{
    m_cLock.Unlock();
}

CScript::CEnter::CEnter(CScript* script)
    : m_pScript(script)
{
    // Announced first, so that a worker pushing a run of samples lets this thread in before its next sample.
    m_pScript->m_iWaiting.fetch_add(1);
    m_pScript->m_cLock.Lock();
    m_pScript->m_iWaiting.fetch_sub(1);
}

CScript::CEnter::~CEnter()
{
    m_pScript->m_cLock.Unlock();
}

// ---------------------------------------------------------------------------------------------------------------

CScriptThread::CScriptThread(Tz::ITelemetryReader* reader, uint16_t counterId, IK3_Trace* trace, CScript* script)
    : m_pReader(nullptr)
    , m_pTrace(nullptr)
    , m_pModule(nullptr)
    , m_bEvents(false)
    , m_wCounter(counterId)
    , m_pScript(script)
    , m_bLoad(false)
    , m_sStart{QString(), nullptr, QString(), 0, 0}
    , m_eStart(eStarted)
    , m_bLet_Go(false)
    , m_dbProgress(0)
    , m_qwFirst(0)
    , m_qwStart(0)
    , m_qwEnd(TO_THE_END)
    , m_bStop(false)
{
    Begin(reader, trace);
    Launch();
}

CScriptThread::CScriptThread(Tz::ITelemetryReader* reader, uint16_t counterId, IK3_Trace* trace,
                             std::unique_ptr<CScript> script)
    : CScriptThread(reader, counterId, trace, static_cast<CScript*>(nullptr))
{
    // The thread is not running yet: the delegated constructor started nothing without a script.
    m_pOwned = std::move(script);
    m_pScript = m_pOwned.get();
    Launch();
}

CScriptThread::CScriptThread(Tz::ITelemetryReader* reader, uint16_t counterId, IK3_Trace* trace,
                             const sStart& start)
    : CScriptThread(reader, counterId, trace, static_cast<CScript*>(nullptr))
{
    m_bLoad = true;
    m_sStart = start;
    m_eStart = eStarting;
    Launch();
}

void CScriptThread::Begin(Tz::ITelemetryReader* reader, IK3_Trace* trace)
{
    m_pReader = reader;
    m_pTrace = trace;
    if (m_pReader) {
        m_pReader->Add_Ref();
    }
    if (m_pTrace) {
        m_pTrace->Add_Ref();
        m_pTrace->Register_Module("Tel/Vwr/Lua", &m_pModule);
    }
    m_bEvents = m_cEvents.Init(3, 0, 0, 0) != 0;
    if (!m_bEvents && m_pTrace) {
        K3_TRACE_ERROR(m_pTrace, m_pModule, "Can't initialize event");
    }
}

void CScriptThread::Launch()
{
    // Started once there is something to run: a ready script, or a text to load.
    if (Is_Started() || (!m_pScript && !m_bLoad)) {
        return;
    }
    if (!Start()) {
        {
            std::lock_guard<std::mutex> guard(m_cOutsideLock);
            if (m_pTrace) {
                K3_TRACE_ERROR(m_pTrace, m_pModule, "Thread creating failed");
            }
        }
        if (m_bLoad) {
            m_eStart = eStart_Failed;
        }
        std::lock_guard<std::mutex> guard(m_cReportLock);
        m_bFinal = true;
        m_cReportSignal.notify_all();
    }
}

CScriptThread::~CScriptThread()
{
    // Only the reaper (or an owner that lent its script) gets here with a thread that may still run: stop it and
    // join. A script busy in a long call is cut, so the join does not wait for the call to end.
    Request_Stop();
    if (!Join()) {
        std::lock_guard<std::mutex> guard(m_cOutsideLock);
        if (m_pTrace) {
            K3_TRACE_ERROR(m_pTrace, m_pModule, "Can't close thread, timeout");
        }
    }
    if (m_pScript && !m_pOwned) {
        m_pScript->Set_Stop(false);
    }
    Let_Go();
}

void CScriptThread::Request_Stop()
{
    m_bStop = true;
    {
        CLock guard(&m_cLock);
        if (m_pScript) {
            m_pScript->Set_Stop(true);
        }
    }
    if (m_bEvents) {
        m_cEvents.Set(eEvent_Exit);
    }
}

void CScriptThread::Let_Go()
{
    {
        std::lock_guard<std::mutex> guard(m_cOutsideLock);
        if (m_pReader) {
            m_pReader->Release();
            m_pReader = nullptr;
        }
        if (m_pTrace) {
            m_pTrace->Release();
            m_pTrace = nullptr;
            m_pModule = nullptr;
        }
    }
    CLock guard(&m_cLock);
    m_bLet_Go = true;
    m_sStart.formatter = nullptr;
    if (m_pScript) {
        m_pScript->Forget_Formatter();
    }
}

CScript* CScriptThread::Script()
{
    CLock guard(&m_cLock);
    return m_pScript;
}

void CScriptThread::SetWindow(uint64_t firstIndex, uint64_t start, uint64_t end)
{
    CLock guard(&m_cLock);
    m_qwFirst = firstIndex;
    m_qwStart = start;
    m_qwEnd = end;
    if (m_bEvents) {
        m_cEvents.Set(eEvent_Window);
    }
}

double CScriptThread::GetProgress()
{
    CLock guard(&m_cLock);
    return m_dbProgress;
}

void CScriptThread::Ask_Report_Locked()
{
    m_bAsked = true;
    m_tAsked = std::chrono::steady_clock::now();
    m_bAsk = true;
    if (m_bEvents) {
        m_cEvents.Set(eEvent_Report);
    }
}

CScriptThread::ePoll CScriptThread::Poll_Report(QString& text)
{
    std::lock_guard<std::mutex> guard(m_cReportLock);
    if (m_bFinal) {
        text = m_sReport;
        return ePoll_Fresh;
    }
    if (m_bReport_New) {
        m_bReport_New = false;
        text = m_sReport;
        Ask_Report_Locked();
        return ePoll_Fresh;
    }
    if (!m_bAsked) {
        Ask_Report_Locked();
        return ePoll_None;
    }
    // Asked before and not answered: a call still under way is never asked for again.
    const auto waited = std::chrono::steady_clock::now() - m_tAsked;
    return waited >= std::chrono::milliseconds(BUSY_AFTER_MS) ? ePoll_Busy : ePoll_None;
}

QString CScriptThread::GetReport()
{
    std::unique_lock<std::mutex> lock(m_cReportLock);
    const uint64_t before = m_qwReports;
    if (!m_bFinal) {
        Ask_Report_Locked();
    }
    m_cReportSignal.wait(lock, [&] { return m_bFinal || m_qwReports != before; });
    m_bReport_New = false;
    return m_sReport;
}

QString CScriptThread::Start_Failure()
{
    if (Get_Start() != eStart_Failed || !Has_Ended()) {
        return QString();
    }
    // Without a script the thread could not be made at all.
    const bool loaded = Script() != nullptr;
    std::lock_guard<std::mutex> guard(m_cReportLock);
    return loaded ? m_sReport : QString::fromUtf8(ERR_LOAD);
}

QString CScriptThread::Description()
{
    CLock guard(&m_cLock);
    // Set by the script's constructor before it was published here, and never changed afterwards.
    return m_pScript ? m_pScript->GetDescription() : QString();
}

void CScriptThread::Serve_Report(CScript* script)
{
    m_bAsk = false;
    const QString text = script->GetReport();
    {
        std::lock_guard<std::mutex> guard(m_cReportLock);
        m_sReport = text;
        m_bReport_New = true;
        m_bAsked = false;
        ++m_qwReports;
    }
    m_cReportSignal.notify_all();
}

void CScriptThread::Publish_Final()
{
    CScript* script = Script();
    const QString text = script ? script->Last_Report() : QString();
    {
        std::lock_guard<std::mutex> guard(m_cReportLock);
        m_sReport = text;
        m_bFinal = true;
    }
    m_cReportSignal.notify_all();
}

uint32_t CScriptThread::Wait_Event(uint32_t milliseconds)
{
    if (m_bEvents) {
        return m_cEvents.Wait(milliseconds);
    }
    // Without events only the flags wake the thread; sleep in short steps so that they are seen soon.
    for (uint32_t slept = 0; slept < milliseconds && !m_bStop && !m_bAsk; slept += 10) {
        usleep(10000);
    }
    return IMEvent::NO_SIGNAL;
}

bool CScriptThread::Read_Samples(uint64_t index, Tz::stTelemetrySample* buffer, uint32_t& count)
{
    std::lock_guard<std::mutex> guard(m_cOutsideLock);
    count = 0;
    if (!m_pReader || m_bStop) {
        return false;
    }
    return m_pReader->Get_Samples(index, buffer, BATCH, &count) == 0 && count <= BATCH;
}

void CScriptThread::Update_Progress(uint64_t last, uint64_t start, uint64_t end)
{
    Tz::stTelemetryInfo info{};
    {
        std::lock_guard<std::mutex> guard(m_cOutsideLock);
        if (!m_pReader || m_pReader->Get_Info(&info) != 0 || info.qwSamples == 0) {
            return;
        }
    }
    const uint64_t done = last > start ? last - start : 0;
    double progress = 100.0;
    if (end == TO_THE_END) {
        const uint64_t duration = info.qwDuration;
        if (duration != 0) {
            progress = static_cast<double>(done) * 100.0 / static_cast<double>(duration);
        }
    } else if (end > start) {
        progress = static_cast<double>(done) * 100.0 / static_cast<double>(end - start);
    }
    if (progress > 100.0) {
        progress = 100.0;
    }
    CLock guard(&m_cLock);
    m_dbProgress = progress;
}

bool CScriptThread::Load()
{
    ITimeFormatter* formatter = nullptr;
    {
        CLock guard(&m_cLock);
        formatter = m_sStart.formatter;
    }
    if (m_sStart.read) {
        m_sStart.text = m_sStart.read(m_sStart.path);
    }
    // The chunk runs here, off the owner's thread; the formatter is not reachable from it yet (the script gets
    // its time function only after the chunk), so an owner letting go meanwhile is caught below.
    m_pOwned.reset(new CScript(m_sStart.text, formatter, &m_bStop));
    {
        CLock guard(&m_cLock);
        m_pScript = m_pOwned.get();
        if (m_bLet_Go) {
            m_pScript->Forget_Formatter();
        }
        if (m_bStop) {
            m_pScript->Set_Stop(true);
        }
    }
    if (m_pScript->Get_Failed() || !m_pScript->Init(m_sStart.name, m_sStart.min, m_sStart.max)) {
        m_eStart = eStart_Failed;
        return false;
    }
    m_eStart = eStarted;
    return true;
}

void CScriptThread::Run()
{
    if (!m_bLoad || Load()) {
        Feed();
    }
    Publish_Final();
}

void CScriptThread::Feed()
{
    CScript* script = Script();
    if (!script) {
        return;
    }
    Tz::stTelemetrySample buffer[BATCH];
    uint64_t read = 0;
    uint64_t start = 0;
    uint64_t end = TO_THE_END;
    uint64_t last = 0;
    uint32_t wait = 0;
    for (;;) {
        // A script that failed (in its report too) is never called again: the thread ends.
        if (m_bStop || script->Get_Failed()) {
            return;
        }
        const uint32_t signal = Wait_Event(wait);
        if (signal == eEvent_Exit) {
            return;
        }
        // A report wanted is made here and the loop goes on with its work: asking often never starves the reads.
        if (m_bAsk) {
            Serve_Report(script);
        }
        if (signal == eEvent_Window) {
            {
                CLock guard(&m_cLock);
                read = m_qwFirst;
                start = m_qwStart;
                end = m_qwEnd;
                m_dbProgress = 0;
            }
            // The report of the window that ends, then the new window from its first sample. The script is called
            // outside the thread lock, so that the owner's window and progress calls never wait for a script.
            Serve_Report(script);
            last = start;
            script->ReInit();
            wait = 0;
            continue;
        }

        uint32_t count = 0;
        if (!Read_Samples(read, buffer, count)) {
            wait = IDLE_WAIT_MS;
            continue;
        }
        // At the end of the data for now: wait for more (or for an event) instead of asking again at once.
        wait = count ? 0 : IDLE_WAIT_MS;
        read += count;
        // The script lock is held across the batch's pushes and given up between two of them to anyone waiting.
        bool failed = false;
        uint64_t failedTime = 0;
        script->Begin_Pushes();
        for (uint32_t i = 0; i < count && !m_bStop; ++i) {
            const Tz::stTelemetrySample& sample = buffer[i];
            if (sample.wID != m_wCounter) {
                continue;
            }
            const uint64_t time = sample.qwTime;
            if (time < start) {
                continue;
            }
            if (time > end) {
                last = time;
                continue;
            }
            if (!script->Push_Sample_Locked(time, sample.dbValue)) {
                failed = true;
                failedTime = time;
                break;
            }
            last = time;
            // The report is made between two samples, so a long batch never keeps the owner waiting for it.
            if (m_bAsk.load(std::memory_order_relaxed)) {
                Serve_Report(script);
                if (script->Get_Failed()) {
                    failed = true;
                    failedTime = time;
                    break;
                }
            }
            script->Yield_Pushes();
        }
        script->End_Pushes();
        if (m_bStop) {
            return;
        }
        if (failed) {
            // The script has failed: show how far it got, and end; the owner's delete only joins.
            Update_Progress(failedTime, start, end);
            return;
        }
        if (count) {
            Update_Progress(last, start, end);
        }
    }
}
