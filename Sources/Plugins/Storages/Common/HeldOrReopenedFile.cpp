// A stream file read through the held descriptor or the file opened again, and its mapped windows.
#include "HeldOrReopenedFile.h"

#include "StreamFiles.h"

#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace StorageFiles
{

CHeldOrReopenedFile::~CHeldOrReopenedFile()
{
    // Every window mapped so far is unmapped before the table is freed, and only then is the
    // descriptor given up.
    if (std::atomic<const uint8_t*>* windows = m_pWindows.load())
    {
        for (uint32_t i = 0; i < WINDOWS; ++i)
        {
            if (const uint8_t* window = windows[i].load())
            {
                munmap(const_cast<uint8_t*>(window), WINDOW);
            }
        }
        delete[] windows;
    }
    Drop();
}

void CHeldOrReopenedFile::Lend(int fd)
{
    // The exclusive lock keeps a previously owned descriptor from being closed while a reader
    // holding the lock shared is still using it.
    std::unique_lock<std::shared_mutex> only(m_cFds);
    Drop();
    // A lent descriptor is never closed here, because m_bOwn is false and Drop skips it.
    m_iFd = fd;
    m_bOwn = false;
}

void CHeldOrReopenedFile::Hold(int fd)
{
    std::unique_lock<std::shared_mutex> only(m_cFds);
    Drop();
    m_iFd = fd;
    // An owned descriptor is closed by the next Lend, Hold or Drop, or by the destructor.
    m_bOwn = true;
}

void CHeldOrReopenedFile::Drop()
{
    // Only an owned, valid descriptor is closed. After this the object holds nothing either way.
    if (m_bOwn && m_iFd >= 0)
    {
        Close(m_iFd);
    }
    m_iFd = -1;
    m_bOwn = false;
}

int CHeldOrReopenedFile::Reopen() const
{
    // An empty path gives -1 without trying to open anything.
    return m_sPath.empty() ? -1 : Open_Path(m_sPath);
}

void CHeldOrReopenedFile::Close(int fd)
{
    close(fd);
}

const uint8_t* CHeldOrReopenedFile::Window(uint64_t offset) const
{
    // The window is chosen by offset: an offset of 2.5 windows gives number 2. The pointer
    // returned is the start of that window, not the byte at `offset`.
    const uint64_t number = offset / WINDOW;
    if (number >= WINDOWS)
    {
        return nullptr;
    }
    std::atomic<const uint8_t*>* windows = m_pWindows.load(std::memory_order_acquire);
    const uint8_t* window = windows ? windows[number].load(std::memory_order_acquire) : nullptr;
    if (window)
    {
        return window;
    }
    // The lock-free look above misses only the first time a window is used. Checking again under
    // m_cMap keeps two threads from both building the table or mapping the same window.
    std::lock_guard<std::mutex> guard(m_cMap);
    windows = m_pWindows.load(std::memory_order_acquire);
    if (!windows)
    {
        // Made on the first read through a window: a stream nobody reads keeps no table.
        windows = new (std::nothrow) std::atomic<const uint8_t*>[WINDOWS]();
        if (!windows)
        {
            return nullptr;
        }
        m_pWindows.store(windows, std::memory_order_release);
    }
    window = windows[number].load(std::memory_order_acquire);
    if (!window)
    {
        void* map = MAP_FAILED;
        With_Fd([&](int fd) {
            map = mmap(nullptr, WINDOW, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(number * WINDOW));
            return map != MAP_FAILED;
        });
        // `map` stays MAP_FAILED if the lambda is never called.
        if (map == MAP_FAILED)
        {
            return nullptr;
        }
        window = static_cast<const uint8_t*>(map);
        // The release store pairs with the acquire loads above, so another thread that finds the
        // pointer sees the finished mapping.
        windows[number].store(window, std::memory_order_release);
    }
    return window;
}

} // namespace StorageFiles
