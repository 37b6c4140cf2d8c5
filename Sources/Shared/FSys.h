// Static folder and file operations: wildcard enumeration, folder creation, file test and the user's home.
#pragma once

#include "Shared/WString.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class CFSYS
{
public:
    // Depth that callers pass to walk a whole tree.
    static constexpr uint32_t WHOLE_TREE = 0xFFFFFF;

    // Appends folder + "/" + name of every regular file whose name matches the shell wildcard `pattern`
    // (letter case ignored, backslash literal) to `list`, walking sub-folders down to `depth` levels.
    // Symbolic links are never listed or followed. `folder` is extended during the walk and holds its
    // former text again on return. TList is a list of CWString* with Add_After(cell, element) and Get_Tail().
    template <typename TList>
    static void Enumerate_Files(TList* list, CWString& folder, const char* pattern, uint32_t depth)
    {
        if (!list || !pattern || !folder.Get())
        {
            return;
        }
        const uint32_t length = folder.Get_Length();
        DIR* dir = opendir(folder.Get());
        if (!dir)
        {
            return;
        }
        while (const dirent* entry = readdir(dir))
        {
            const char* name = entry->d_name;
            const unsigned char type = Entry_Type(dirfd(dir), name, entry->d_type);
            if (type == DT_REG)
            {
                if (fnmatch(pattern, name, FNM_NOESCAPE | FNM_CASEFOLD) != 0)
                {
                    continue;
                }
                CWString* path = new CWString();
                if (!path->Append(3, folder.Get(), "/", name) || !list->Add_After(list->Get_Tail(), path))
                {
                    delete path;
                }
            }
            else if (type == DT_DIR)
            {
                if (!strcmp(name, ".") || !strcmp(name, "..") || depth == 0)
                {
                    continue;
                }
                if (folder.Append(2, "/", name))
                {
                    Enumerate_Files(list, folder, pattern, depth - 1);
                }
                folder.Truncate(length);
            }
        }
        closedir(dir);
    }

    // Creates every missing folder along `path` (mode 0755 before the creation mask); true when the path
    // is a folder afterwards.
    static bool Directory_Create(const char* path)
    {
        if (!path)
        {
            return false;
        }
        char* copy = strdup(path);
        if (!copy)
        {
            return false;
        }
        for (char* at = copy + 1; *at; ++at)
        {
            if (*at != '/')
            {
                continue;
            }
            *at = '\0';
            struct stat info{};
            if (stat(copy, &info) != 0 || !S_ISDIR(info.st_mode))
            {
                mkdir(copy, FOLDER_MODE);
            }
            *at = '/';
        }
        mkdir(copy, FOLDER_MODE);
        free(copy);
        struct stat info{};
        return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
    }

    // True when `path` (links followed) is a regular file.
    static bool File_Exists(const char* path)
    {
        struct stat info{};
        return path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
    }

    // Sets `home` to the home folder of the process's real user.
    static bool GetUserDirectory(CWString* home)
    {
        if (!home)
        {
            return true;
        }
        if (home->Get_Capacity() < 4096 && !home->Reserve(4096))
        {
            return false;
        }
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> work(static_cast<size_t>(size > 0 ? size : 16384));
        passwd entry{};
        passwd* found = nullptr;
        while (getpwuid_r(getuid(), &entry, work.data(), work.size(), &found) == ERANGE && work.size() < (1u << 20))
        {
            work.resize(work.size() * 2);
        }
        if (!found)
        {
            return false;
        }
        return home->Set(found->pw_dir ? found->pw_dir : "");
    }

    // The type a listing reported for an entry of the folder `dirFd`; DT_REG, DT_DIR or DT_UNKNOWN for
    // anything else. Some file systems never report types: then the entry itself is asked, without
    // following a link.
    static unsigned char Entry_Type(int dirFd, const char* name, unsigned char reported)
    {
        if (reported == DT_REG || reported == DT_DIR)
        {
            return reported;
        }
        if (reported != DT_UNKNOWN)
        {
            return DT_UNKNOWN;
        }
        struct stat info{};
        if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            return DT_UNKNOWN;
        }
        if (S_ISREG(info.st_mode))
        {
            return DT_REG;
        }
        if (S_ISDIR(info.st_mode))
        {
            return DT_DIR;
        }
        return DT_UNKNOWN;
    }

private:
    static constexpr mode_t FOLDER_MODE = 0755;
};
