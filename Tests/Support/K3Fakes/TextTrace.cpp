/*
 * Keeps each trace call as an sLine, formatted at once under m_cMutex, with its module handle
 * turned back into the name given to Register_Module. Thread registrations are stored as "+name"
 * or "-" entries in arrival order. The count starts at 1. Release passes the count, the share
 * pointer and m_cShare_Lock to K3_Release_Shared and deletes the object once the result is zero or
 * less. Share publishes under the same lock, and the destructor retracts m_pShare.
 */
#include "TextTrace.h"

#include "Client.h"

#include <cstdarg>
#include <cstdio>

CTextTrace::CTextTrace()
{
    m_cModules.reserve(64);
}

CTextTrace::~CTextTrace()
{
    K3_Share_Retract(&m_pShare, nullptr);
}

int32_t CTextTrace::Add_Ref()
{
    return ++m_iRefs;
}

int32_t CTextTrace::Release()
{
    const int32_t count = K3_Release_Shared(m_iRefs, &m_pShare, m_cShare_Lock, nullptr);
    if (count <= 0)
    {
        delete this;
    }
    return count;
}

int CTextTrace::Share(const char* name)
{
    CLock guard(&m_cShare_Lock);
    return K3_Share_Publish(&m_pShare, K3_SHARE_PREFIX_TRACE, name, static_cast<IK3_Trace*>(this), nullptr) ? 1 : 0;
}

int CTextTrace::Register_Thread(const char* name, uint32_t)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cThreads.push_back(std::string("+") + (name ? name : ""));
    return 1;
}

int CTextTrace::Unregister_Thread(uint32_t)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cThreads.push_back("-");
    return 1;
}

// A null name or handle pointer is refused and leaves *handle untouched.
int CTextTrace::Register_Module(const char* name, void** handle)
{
    if (!name || !handle)
    {
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_cMutex);
    // Handles are 1-based indexes into m_cModules, so a handle is never null, and a name that is
    // registered again gets its first handle back; e.g. after "a" and "b", registering "b" again
    // gives 2.
    for (size_t i = 0; i < m_cModules.size(); i++)
    {
        if (m_cModules[i] == name)
        {
            *handle = reinterpret_cast<void*>(i + 1);
            return 1;
        }
    }
    m_cModules.push_back(name);
    *handle = reinterpret_cast<void*>(m_cModules.size());
    return 1;
}

void CTextTrace::Add(eK3Trace_Level level, void* module, uint16_t line, const char* file, const char* function,
                     const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    // A null handle, or one beyond the registered modules, gives an empty module name.
    const size_t index = reinterpret_cast<size_t>(module);
    sLine record{level, index && index <= m_cModules.size() ? m_cModules[index - 1] : std::string(),
                 function ? function : "", file ? file : "", line, text};
    m_cLines.push_back(record);
}

int CTextTrace::Trace(uint16_t, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                      const char* function, const char* format, ...)
{
    // vsnprintf cuts text beyond 4095 characters; a null format still adds a line, with empty
    // text.
    char text[4096] = "";
    if (format)
    {
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
    }
    Add(level, module, line, file, function, text);
    return 1;
}

int CTextTrace::Trace_Embedded(uint16_t, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                               const char* function, const char** format, va_list* args)
{
    char text[4096] = "";
    // Formatting needs format, *format and args all non-null; otherwise a line with empty text is
    // still added.
    if (format && *format && args)
    {
        vsnprintf(text, sizeof(text), *format, *args);
    }
    Add(level, module, line, file, function, text);
    return 1;
}

int CTextTrace::Trace_Managed(uint16_t, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                              const char* function, const char* text)
{
    Add(level, module, line, file, function, text ? text : "");
    return 1;
}

std::vector<CTextTrace::sLine> CTextTrace::Lines()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    return m_cLines;
}

std::vector<std::string> CTextTrace::Texts(const std::string& module)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    std::vector<std::string> texts;
    for (const auto& line : m_cLines)
    {
        // Names are matched exactly; lines from null or unknown handles are found under an empty
        // name.
        if (line.module == module)
        {
            texts.push_back(line.text);
        }
    }
    return texts;
}

std::vector<std::string> CTextTrace::Threads()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    return m_cThreads;
}

void CTextTrace::Clear()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    // m_cModules is kept, so handles given out earlier still resolve after Clear.
    m_cLines.clear();
    m_cThreads.clear();
}
