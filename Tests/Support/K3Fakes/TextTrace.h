// A trace channel that formats every call into text at once and keeps it, so a test can read what a component
// logged, word for word. It can be shared in the process under a name like a real channel, so code that finds its
// channel by name (even in another binary of the process) logs into it.
#pragma once

#include "K3Trace.h"
#include "Shared/Lock.h"
#include "Shared/SharedMemory.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CTextTrace final : public IK3_Trace
{
public:
    struct sLine
    {
        eK3Trace_Level level;
        std::string    module;
        std::string    function;
        std::string    file;
        uint16_t       line;
        std::string    text;
    };

    CTextTrace();

    std::vector<sLine>       Lines();
    // The texts of the lines of one module, in order.
    std::vector<std::string> Texts(const std::string& module);
    std::vector<std::string> Threads();
    void                     Clear();
    int32_t                  References() const { return m_iRefs.load(); }

    uint32_t Get_Type() override { return eTrace; }
    int32_t  Add_Ref() override;
    int32_t  Release() override;
    void     On_Init(sK3C_Channel_Info*) override {}
    void     On_Receive(uint32_t, uint8_t*, uint32_t, uint32_t) override {}
    void     On_Status(uint32_t, const sK3C_Status*) override {}
    void     On_Flush(uint32_t, uint32_t*) override {}

    void           Set_Verbosity(void*, eK3Trace_Level) override {}
    eK3Trace_Level Get_Verbosity(void*) override { return EK3TRACE_LEVEL_TRACE; }
    int            Register_Thread(const char* name, uint32_t thread) override;
    int            Unregister_Thread(uint32_t thread) override;
    int            Register_Module(const char* name, void** handle) override;
    int            Share(const char* name) override;
    int Trace(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file, const char* function,
              const char* format, ...) override __attribute__((format(printf, 8, 9)));
    int Trace_Embedded(uint16_t, eK3Trace_Level, void*, uint16_t, const char*, const char*, const char**) override
    {
        return 0;
    }
    int Trace_Embedded(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                       const char* function, const char** format, va_list* args) override;
    int Trace_Managed(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                      const char* function, const char* text) override;

private:
    ~CTextTrace() override;
    void Add(eK3Trace_Level level, void* module, uint16_t line, const char* file, const char* function,
             const std::string& text);

    std::mutex               m_cMutex;
    CLock                    m_cShare_Lock;
    std::atomic<int32_t>     m_iRefs{1};
    CShared::sShared*        m_pShare = nullptr;
    std::vector<std::string> m_cModules;
    std::vector<std::string> m_cThreads;
    std::vector<sLine>       m_cLines;
};
