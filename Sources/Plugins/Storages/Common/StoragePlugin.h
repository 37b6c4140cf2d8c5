// The four entry points of a storage plug-in, written once over the plug-in's own classes. A plug-in describes
// itself in a traits struct and its exports forward to StoragePlugin<Traits>:
//   tStream (Create, Open, NAME), tWriter (over a created stream), tReader (over an opened stream),
//   STORAGE (the plug-in's GUID), STREAM (the stream type it keeps), FORMATS (file dialog filter) and
//   FOLDER (the default folder under the user's data folder).
#pragma once

#include "StorageSettings.h"
#include "StreamFolder.h"

#include "Interfaces/TzPlugin.h"
#include "Plugins/Common/StreamWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

template <class Traits>
struct StoragePlugin
{
    static int Get_Plugin_Info(Tz::stPluginInfo* info)
    {
        if (!info)
        {
            return Tz::eBadArgument;
        }
        memset(info, 0, sizeof(*info));
        info->sGUID = Traits::STORAGE;
        info->dwType = Tz::ePluginStorage;
        info->dwVersion = Tz::INTERFACE_VERSION;
        info->pFormats = Traits::FORMATS;
        strncpy(info->pName, Traits::tStream::NAME, sizeof(info->pName) - 1);
        return Tz::eOk;
    }

    static int Is_Stream_Supported(const GUID* type)
    {
        return type && Tz::GUID_Equal(*type, Traits::STREAM) ? Tz::eOk : Tz::eNotDone;
    }

    static int Create_Storage(Tz::IStorage** storage, Tz::stStreamInfo* info, CProperty* prop)
    {
        if (!storage || !info)
        {
            return Tz::eBadArgument;
        }
        *storage = nullptr;
        if (!Tz::GUID_Equal(info->sType, Traits::STREAM))
        {
            return Tz::eNotDone;
        }
        std::string problem;
        const std::string root = StreamFolder::Usable_Root(StorageSettings::Path(prop), Traits::FOLDER, problem);
        if (!problem.empty() && StorageSettings::First_Time(problem))
        {
            StorageSettings::Log(StorageSettings::eError, Traits::tStream::NAME, problem);
        }
        std::string error;
        auto stream = Traits::tStream::Create(root, *info, StorageSettings::Convert_Time(prop), error);
        if (!stream)
        {
            // A full or broken disk refuses every new stream: the first refusal is an error in the log, the rest
            // are reported on standard error only.
            if (StorageSettings::First_Time("cannot create streams in " + root))
            {
                StorageSettings::Log(StorageSettings::eError, Traits::tStream::NAME, error);
            }
            else
            {
                StorageSettings::Report(Traits::tStream::NAME, error);
            }
            return Tz::eFailure;
        }
        *storage = static_cast<Zelmar::IStreamWriter*>(new typename Traits::tWriter(std::move(stream)));
        return Tz::eOk;
    }

    static int Check_Settings(CProperty* prop, char* text, uint32_t size)
    {
        std::string problem;
        StreamFolder::Usable_Root(StorageSettings::Path(prop), Traits::FOLDER, problem);
        if (problem.empty())
        {
            return Tz::eNotDone;
        }
        if (text && size)
        {
            snprintf(text, size, "%s: %s", Traits::tStream::NAME, problem.c_str());
        }
        return Tz::eOk;
    }

    static int Open_Storage(Tz::IStorageReader** reader, CProperty* prop, const char* path)
    {
        if (!reader || !path)
        {
            return Tz::eBadArgument;
        }
        *reader = nullptr;
        std::string error;
        bool ours = false;
        errno = 0;
        auto stream = Traits::tStream::Open(path, StorageSettings::Convert_Time(prop), error, ours);
        if (!stream)
        {
            // A sound stream that could not be opened for want of descriptors is not damaged: the caller learns
            // so from errno (EMFILE or ENFILE with eFailure), and the log says it.
            const int why = errno;
            const bool noFiles = ours && (why == EMFILE || why == ENFILE);
            if (ours)
            {
                StorageSettings::Report(Traits::tStream::NAME,
                                        "skipped: " + error +
                                            (noFiles ? " (the server is out of open files; the stream is not "
                                                       "damaged)"
                                                     : ""));
            }
            errno = noFiles ? why : 0;
            return ours ? Tz::eFailure : Tz::eNotDone;
        }
        *reader = new typename Traits::tReader(std::move(stream));
        return Tz::eOk;
    }
};
