// Named records of a process: a POSIX semaphore as the lock and a POSIX shared-memory object holding the
// bytes, found by every module of the process (each with its own copy of the library) through the name.
// The records carry object addresses that other copies of the library call through, so a record that does
// not belong to this user, or that others could have written, is never opened.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

class CShared
{
public:
    enum eType : int32_t
    {
        eSemaphore = 0,
        eMemory = 1,
    };

    struct sShared
    {
        int32_t iFd;
        sem_t* pSemaphore;
        uint64_t uNameSize;
        char* pText;
        char* pSemName;
        char* pShmName;
    };

    // Results of Lock.
    static constexpr int LOCK_DONE = 0;
    static constexpr int LOCK_TIMEOUT = 1;
    static constexpr int LOCK_NO_MEMORY = 2;
    static constexpr int LOCK_NO_SEMAPHORE = 3;

    // Room that every object name needs beyond the caller's name text.
    static constexpr size_t NAME_EXTRA = 87;

    static bool Create_Name(char* buffer, size_t size, CShared::eType type, const char* text)
    {
        if (!buffer || !text || type < eSemaphore || type > eMemory)
        {
            return false;
        }
        const int length = snprintf(buffer, size, "/K3_Type%d_PID%d_Text%s", static_cast<int>(type),
                                    static_cast<int>(getpid()), text);
        return length > 0 && static_cast<size_t>(length) < size;
    }

    // Creates both objects exclusively and stores the record. `*out` is set before the bytes are copied,
    // so an `out` that points into `data` puts the handle into the stored record.
    static bool Create(CShared::sShared** out, const char* name, const unsigned char* data, unsigned short size)
    {
        if (out)
        {
            *out = nullptr;
        }
        if (!out || !name || !data || !size)
        {
            return false;
        }
        sShared* handle = static_cast<sShared*>(calloc(1, sizeof(sShared)));
        if (!handle)
        {
            return false;
        }
        handle->iFd = -1;
        handle->uNameSize = strlen(name) + NAME_EXTRA;
        handle->pText = strdup(name);
        handle->pSemName = static_cast<char*>(malloc(handle->uNameSize));
        handle->pShmName = static_cast<char*>(malloc(handle->uNameSize));
        bool semCreated = false;
        bool shmCreated = false;
        bool done = false;
        do
        {
            if (!handle->pText || !handle->pSemName || !handle->pShmName ||
                !Create_Name(handle->pSemName, handle->uNameSize, eSemaphore, name) ||
                !Create_Name(handle->pShmName, handle->uNameSize, eMemory, name))
            {
                break;
            }
            // Born locked: nobody reads the record before it is complete.
            sem_t* semaphore = sem_open(handle->pSemName, O_CREAT | O_EXCL, OBJECT_MODE, 0);
            if (semaphore == SEM_FAILED)
            {
                break;
            }
            handle->pSemaphore = semaphore;
            semCreated = true;
            handle->iFd = shm_open(handle->pShmName, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, OBJECT_MODE);
            if (handle->iFd == -1)
            {
                break;
            }
            shmCreated = true;
            if (ftruncate(handle->iFd, size) != 0)
            {
                break;
            }
            void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, handle->iFd, 0);
            if (map == MAP_FAILED)
            {
                break;
            }
            *out = handle;
            memcpy(map, data, size);
            munmap(map, size);
            sem_post(handle->pSemaphore);
            done = true;
        } while (false);
        if (done)
        {
            return true;
        }

        if (semCreated)
        {
            sem_post(handle->pSemaphore);
        }
        if (handle->iFd != -1)
        {
            close(handle->iFd);
        }
        if (shmCreated)
        {
            shm_unlink(handle->pShmName);
        }
        if (semCreated)
        {
            sem_close(handle->pSemaphore);
            sem_unlink(handle->pSemName);
        }
        Free_Handle(handle);
        *out = nullptr;
        return false;
    }

    // Copies the whole record into `buffer` when it fits.
    static bool Read(const char* name, void* buffer, unsigned short size)
    {
        if (!name || !buffer || !size)
        {
            return false;
        }
        char* objectName = Make_Name(eMemory, name);
        if (!objectName)
        {
            return false;
        }
        const int fd = shm_open(objectName, O_RDONLY | O_CLOEXEC, 0444);
        free(objectName);
        if (fd == -1)
        {
            return false;
        }
        bool done = false;
        struct stat info{};
        if (fstat(fd, &info) == 0 && Is_Trusted(info) && info.st_size > 0 && info.st_size <= size)
        {
            const size_t length = static_cast<size_t>(info.st_size);
            void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED)
            {
                memcpy(buffer, map, length);
                munmap(map, length);
                done = true;
            }
        }
        close(fd);
        return done;
    }

    // Overwrites the first `size` bytes of the record.
    static bool Write(const char* name, const unsigned char* data, unsigned short size)
    {
        if (!name || !data || !size)
        {
            return false;
        }
        char* objectName = Make_Name(eMemory, name);
        if (!objectName)
        {
            return false;
        }
        const int fd = shm_open(objectName, O_RDWR | O_CLOEXEC, 0600);
        free(objectName);
        if (fd == -1)
        {
            return false;
        }
        bool done = false;
        struct stat info{};
        if (fstat(fd, &info) == 0 && Is_Trusted(info) && info.st_size >= size)
        {
            const size_t length = static_cast<size_t>(info.st_size);
            void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED)
            {
                memcpy(map, data, size);
                munmap(map, length);
                done = true;
            }
        }
        close(fd);
        return done;
    }

    // Takes the record's semaphore, polling every millisecond. On LOCK_DONE the open semaphore is handed
    // out: the caller releases it with UnLock.
    static int Lock(const char* name, sem_t*& semaphore, unsigned int milliseconds)
    {
        semaphore = nullptr;
        if (!name)
        {
            return LOCK_NO_MEMORY;
        }
        char* objectName = Make_Name(eSemaphore, name);
        if (!objectName)
        {
            return LOCK_NO_MEMORY;
        }
        int result = LOCK_TIMEOUT;
        unsigned int attempt = 0;
        while (result == LOCK_TIMEOUT)
        {
            struct stat identity{};
            sem_t* opened = Open_Semaphore(objectName, identity);
            if (opened == SEM_FAILED)
            {
                result = LOCK_NO_SEMAPHORE;
                break;
            }
            bool locked = false;
            while (!locked && attempt < milliseconds)
            {
                locked = sem_trywait(opened) == 0;
                if (!locked)
                {
                    const timespec pause{0, 1000000};
                    nanosleep(&pause, nullptr);
                    ++attempt;
                }
            }
            if (!locked)
            {
                sem_close(opened);
                break;
            }
            if (Is_Named_Semaphore(objectName, identity))
            {
                semaphore = opened;
                result = LOCK_DONE;
                break;
            }
            // The holder removed the record before letting go (and a new one may carry the name by now): this lock
            // guards nothing, and reading or writing by the name here would touch a record without its lock.
            sem_post(opened);
            sem_close(opened);
            ++attempt;
        }
        free(objectName);
        return result;
    }

    // Releases a semaphore handed out by Lock.
    static void UnLock(sem_t* semaphore)
    {
        if (semaphore)
        {
            sem_post(semaphore);
            sem_close(semaphore);
        }
    }

    // Removes both names; true only when both removals succeed.
    static bool UnLink(const char* name)
    {
        if (!name)
        {
            return false;
        }
        char* semName = Make_Name(eSemaphore, name);
        char* shmName = Make_Name(eMemory, name);
        const bool semGone = semName && sem_unlink(semName) == 0;
        const bool shmGone = shmName && shm_unlink(shmName) == 0;
        free(semName);
        free(shmName);
        return semGone && shmGone;
    }

    // Closes a handle from Create: the names disappear for every module of the process.
    static void Close(CShared::sShared* handle)
    {
        if (!handle)
        {
            return;
        }
        if (handle->iFd != -1)
        {
            close(handle->iFd);
            handle->iFd = -1;
        }
        if (handle->pShmName)
        {
            shm_unlink(handle->pShmName);
        }
        if (handle->pSemaphore)
        {
            sem_close(handle->pSemaphore);
            handle->pSemaphore = nullptr;
        }
        if (handle->pSemName)
        {
            sem_unlink(handle->pSemName);
        }
        Free_Handle(handle);
    }

private:
    static constexpr mode_t OBJECT_MODE = 0600;

    static char* Make_Name(eType type, const char* text)
    {
        const size_t size = strlen(text) + NAME_EXTRA;
        char* buffer = static_cast<char*>(malloc(size));
        if (buffer && !Create_Name(buffer, size, type, text))
        {
            free(buffer);
            buffer = nullptr;
        }
        return buffer;
    }

    // Only this user may have made the object, and nobody else may write it.
    static bool Is_Trusted(const struct stat& info)
    {
        return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // Named semaphores live in the shared-memory folder as "sem." followed by the name without its slash.
    // True when that file exists, belongs to this user, and nobody else may write it; `info` describes it.
    static bool Semaphore_File(const char* objectName, struct stat& info)
    {
        char path[4096];
        const int length = snprintf(path, sizeof path, "/dev/shm/sem.%s", objectName + 1);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof path)
        {
            return false;
        }
        return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && Is_Trusted(info);
    }

    // True while the name still stands for the semaphore file described by `identity`.
    static bool Is_Named_Semaphore(const char* objectName, const struct stat& identity)
    {
        struct stat now{};
        return Semaphore_File(objectName, now) && now.st_dev == identity.st_dev && now.st_ino == identity.st_ino;
    }

    // Opens the trusted semaphore of a name and tells which file it is. The file is checked before and after the
    // opening, so a name replaced in between is refused rather than taken for the one that was checked.
    static sem_t* Open_Semaphore(const char* objectName, struct stat& identity)
    {
        if (!Semaphore_File(objectName, identity))
        {
            return SEM_FAILED;
        }
        sem_t* opened = sem_open(objectName, 0);
        if (opened != SEM_FAILED && !Is_Named_Semaphore(objectName, identity))
        {
            sem_close(opened);
            opened = SEM_FAILED;
        }
        return opened;
    }

    static void Free_Handle(sShared* handle)
    {
        free(handle->pText);
        free(handle->pSemName);
        free(handle->pShmName);
        free(handle);
    }
};
