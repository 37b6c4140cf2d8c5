// A stream's file as the stream's readers see it, the same for the trace and the telemetry stream: through the
// descriptor the stream holds while it writes the file, or, once the stream gave its descriptors back (a finished
// stream, or one opened from stored files: a server lists thousands of them), through the file opened again for each
// read; and the windows of the file that readers map on first use, which outlive the descriptor they came through.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace StorageFiles
{

class CHeldOrReopenedFile
{
public:
    // Readers see the file through windows of this size, mapped once each.
    static constexpr uint64_t WINDOW = uint64_t{1} << 28;
    static constexpr uint32_t WINDOWS = 8192;

    CHeldOrReopenedFile() = default;
    ~CHeldOrReopenedFile();
    CHeldOrReopenedFile(const CHeldOrReopenedFile&) = delete;
    CHeldOrReopenedFile& operator=(const CHeldOrReopenedFile&) = delete;

    // The file opened again for a read once no descriptor is held; set before the first reader comes.
    void Set_Path(std::string path) { m_sPath = std::move(path); }

    // Readers read through the writer's descriptor, which the writer closes itself after Give_Back.
    void Lend(int fd);
    // Readers read through fd, theirs from now on: closed by Give_Back or at the end.
    void Hold(int fd);
    // No descriptor is held for readers from now on: a lent one is forgotten, an own one closed. `also` runs under
    // the same lock, so that a writer closes its files only once no read uses them.
    template <class Also>
    void Give_Back(Also also)
    {
        std::unique_lock<std::shared_mutex> only(m_cFds);
        Drop();
        also();
    }
    void Give_Back()
    {
        Give_Back([] {});
    }

    // Calls read(fd) on the held descriptor (shared, so that its closing waits for the read), or on the file opened
    // for this read alone; with `keep`, the opened file is held from then on. False when the file cannot be opened,
    // else what read answers.
    template <class Read>
    bool With_Fd(Read read, bool keep = false) const
    {
        {
            std::shared_lock<std::shared_mutex> shared(m_cFds);
            if (m_iFd >= 0)
            {
                return read(m_iFd);
            }
        }
        std::unique_lock<std::shared_mutex> only(m_cFds);
        if (m_iFd >= 0)
        {
            return read(m_iFd);
        }
        const int opened = Reopen();
        if (opened < 0)
        {
            return false;
        }
        const bool done = read(opened);
        if (keep)
        {
            m_iFd = opened;
            m_bOwn = true;
        }
        else
        {
            Close(opened);
        }
        return done;
    }

    // The mapped window of the file that holds offset, mapped on first use; null when it cannot be. Only bytes below
    // the file's written end may be read through it (the file grows into the rest).
    const uint8_t* Window(uint64_t offset) const;
    // Where the window that holds offset ends.
    static uint64_t Window_End(uint64_t offset) { return (offset / WINDOW + 1) * WINDOW; }

private:
    int Reopen() const;
    static void Close(int fd);
    void Drop();

    std::string m_sPath;
    mutable std::shared_mutex m_cFds;           // readers of m_iFd (shared) against its closing and reopening
    mutable int m_iFd = -1;
    mutable bool m_bOwn = false;                // m_iFd is the readers' own, not the writer's
    mutable std::mutex m_cMap;
    mutable std::atomic<std::atomic<const uint8_t*>*> m_pWindows{nullptr};   // WINDOWS entries, made on first use
};

} // namespace StorageFiles
