// libFuzzer target: the dump provider's reading of K3 log files, from the header check to the streams the frames
// become. The input is the file; when its first byte is odd a valid header is put in front of the rest, so that the
// fuzzer spends its time on the frames rather than on the magic.
// One provider, with its feed thread and its worker, serves the whole run: starting and stopping two threads per
// input cost far more than reading the input. The file lives in memory (an anonymous memory file reached through
// /proc/self/fd), so the run leaves nothing in the temporary folder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DumpProvider.h"
#include "FakeCore.h"

namespace
{
class CHarness
{
public:
    CHarness()
        : m_fd(memfd_create("zelmar-dump-fuzz", MFD_CLOEXEC))
        , m_path("/proc/self/fd/" + std::to_string(m_fd))
    {
        void* out = nullptr;
        m_core.Query_Interface(Tz::eCore, out);
        m_provider = new CDumpProvider(static_cast<Tz::ICore*>(out), 1 << 20);
        if (m_fd < 0 || !m_provider->Start())
        {
            abort();
        }
    }
    ~CHarness()
    {
        // Stops and joins the provider's threads before the core it writes to goes.
        m_provider->Release();
        close(m_fd);
    }
    CHarness(const CHarness&) = delete;
    CHarness& operator=(const CHarness&) = delete;

    void Run(const uint8_t* data, size_t size)
    {
        if (ftruncate(m_fd, 0) != 0)
        {
            abort();
        }
        off_t at = 0;
        if (size && (data[0] & 1))
        {
            char header[CDumpProvider::HEADER_SIZE] = {};
            std::memcpy(header, &CDumpProvider::MAGIC, sizeof(CDumpProvider::MAGIC));
            Write(header, sizeof(header), at);
            data++;
            size--;
        }
        Write(data, size, at);
        m_provider->Replay(m_path);
        // Every stream of this input is written and finished before the next input starts.
        m_provider->Wait_Reports();
        m_core.Forget();
    }

private:
    void Write(const void* bytes, size_t size, off_t& at)
    {
        const auto* next = static_cast<const uint8_t*>(bytes);
        while (size)
        {
            const ssize_t done = pwrite(m_fd, next, size, at);
            if (done <= 0)
            {
                abort();
            }
            next += done;
            size -= static_cast<size_t>(done);
            at += done;
        }
    }

    int               m_fd;
    std::string       m_path;
    CFakeCore         m_core;
    CDumpProvider*    m_provider = nullptr;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CHarness harness;
    harness.Run(data, size);
    return 0;
}
