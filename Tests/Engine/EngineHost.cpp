// A small program that builds the core from its own folder, as the server does, runs the commands given on its
// command line against it and prints what happened, one line per step. Tests copy it into a temporary program
// folder together with the fixture plug-ins they need, run it and read its output and the fixtures' journal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Engine/Zelmar.h"
#include "K3.h"
#include "Property.h"

namespace
{
// Appends "host " plus the text as one line to the file named by ZELMAR_FIXTURE_JOURNAL, and does
// nothing when that variable is unset. The file is opened and closed on each call, so the host's
// lines interleave in order with whatever the fixtures append.
void Journal(const std::string& text)
{
    const char* path = getenv("ZELMAR_FIXTURE_JOURNAL");
    if (!path) {
        return;
    }
    const std::string line = "host " + text + "\n";
    // O_APPEND puts each line at the current end even when fixture plug-ins write to the same
    // file; mode 0600 only applies when the file is created here.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const ssize_t written = write(fd, line.data(), line.size());
        static_cast<void>(written);
        close(fd);
    }
}

// Reads a reference count by taking and dropping one reference, then subtracting this function's
// own reference: if Add_Ref returns 3, the reported count is 2.
int Count_Of(Tz::IStorageReader* reader)
{
    const int count = reader->Add_Ref();
    reader->Release();
    return count - 1;
}

int Count_Of(Tz::IStreamEx* stream)
{
    const int count = stream->Add_Ref();
    stream->Release();
    return count - 1;
}

std::string Name_Of(Tz::IStorageReader* reader)
{
    Tz::stStreamInfo info{};
    reader->Get_Info(&info);
    // Forces termination in case the plug-in filled the whole name buffer.
    info.pStreamName[sizeof(info.pStreamName) - 1] = '\0';
    return info.pStreamName;
}

// One result of a successful Pull; the reader is used unconditionally, while the stream may be
// null.
struct stPair
{
    Tz::IStorageReader* reader;
    Tz::IStreamEx* stream;
};

// Releases the reader, and the stream only when one came with it.
void Release_Pair(const stPair& pair)
{
    pair.reader->Release();
    if (pair.stream) {
        pair.stream->Release();
    }
}

// Splits into at most `parts` pieces, and the last piece keeps any remaining separators:
// "pull:0:5" gives {"pull","0","5"}, while "a:b:c:d:e" with 4 gives {"a","b","c","d:e"}. Text
// without the separator yields one piece.
std::vector<std::string> Split(const std::string& text, char separator, size_t parts)
{
    std::vector<std::string> result;
    size_t begin = 0;
    while (result.size() + 1 < parts) {
        const size_t at = text.find(separator, begin);
        if (at == std::string::npos) {
            break;
        }
        result.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    result.push_back(text.substr(begin));
    return result;
}

// Any other name, including an empty one, selects the main-window type.
GUID Type_Of(const std::string& name)
{
    if (name == "trace") {
        return Tz::GUID_STREAM_TRACE;
    }
    if (name == "telemetry") {
        return Tz::GUID_STREAM_TELEMETRY;
    }
    return Tz::GUID_MAIN_WINDOW;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: EngineHost <configuration> <mode> [commands...]\n");
        return 2;
    }
    // argv[2] is the mode as an integer; text that is not a number gives mode 0.
    auto* core = new CZelmar(argv[1], static_cast<CZelmar::eMode>(atoi(argv[2])));
    Journal("constructed");
    std::vector<Tz::IStreams*> subscriptions;
    std::vector<stPair> held;

    // Each argument is one command, a verb followed by up to three colon-separated arguments.
    for (int i = 3; i < argc; ++i) {
        const std::string command = argv[i];
        const std::vector<std::string> part = Split(command, ':', 4);
        const std::string& verb = part[0];
        // A missing argument reads as an empty string, and number() then yields 0.
        const auto arg = [&part](size_t index) { return index < part.size() ? part[index] : std::string(); };
        const auto number = [&arg](size_t index) { return strtoul(arg(index).c_str(), nullptr, 10); };
        if (verb == "init") {
            CZelmar::eError error = CZelmar::eErrorNone;
            const int32_t initialized = core->Get_Initialized(error);
            printf("initialized %d error %u\n", initialized, static_cast<unsigned>(error));
        } else if (verb == "list") {
            static const char* const kinds[] = {"providers", "storages", "viewers", "alt", "dispatchers",
                                                "processors"};
            for (uint32_t type = 0; type < 6; ++type) {
                const auto kind = static_cast<Tz::ePluginType>(type);
                std::string line = std::string(kinds[type]) + " " + std::to_string(core->Get_Plugins_Count(kind));
                Tz::stPluginInfo info{};
                for (unsigned index = 0; core->Get_Plugin_Info(kind, index, &info); ++index) {
                    line += " ";
                    line += info.pName;
                }
                printf("%s\n", line.c_str());
            }
        } else if (verb == "sub") {
            void* out = nullptr;
            const int32_t result = core->Query_Interface(Tz::eStreams, out);
            if (out) {
                subscriptions.push_back(static_cast<Tz::IStreams*>(out));
            }
            // Prints the index a later command must use for this subscription, then the result
            // code. The first successful sub gives size 1 and prints index 0.
            printf("sub %zu %d\n", subscriptions.size() - (out ? 1 : 0), result);
        } else if (verb == "pull") {
            Tz::IStreams* subscription = subscriptions.at(number(1));
            stPair pair{nullptr, nullptr};
            // Pairs kept in `held` stay referenced until drop or exit, so the counts printed by
            // later pulls include them.
            const int32_t result = subscription->Pull(pair.reader, pair.stream, number(2));
            if (result == Tz::eOk) {
                held.push_back(pair);
                printf("pull %lu 0 %s reader %d stream %s\n", number(1), Name_Of(pair.reader).c_str(),
                       Count_Of(pair.reader),
                       pair.stream ? std::to_string(Count_Of(pair.stream)).c_str() : "null");
            } else {
                printf("pull %lu %d\n", number(1), result);
            }
        } else if (verb == "drain") {
            Tz::IStreams* subscription = subscriptions.at(number(1));
            stPair pair{nullptr, nullptr};
            std::string names;
            unsigned count = 0;
            // Pulls with 0 as the last argument until Pull stops returning eOk, releasing each
            // pair at once, so nothing drained stays referenced.
            while (subscription->Pull(pair.reader, pair.stream, 0) == Tz::eOk) {
                names += " " + Name_Of(pair.reader);
                Release_Pair(pair);
                ++count;
            }
            printf("drained %lu %u%s\n", number(1), count, names.c_str());
        } else if (verb == "collect") {
            // Pulls until the given number arrived or the time is up, releasing each pair at once.
            Tz::IStreams* subscription = subscriptions.at(number(1));
            const unsigned long wanted = number(2);
            // number(3) is the time budget in milliseconds; a Pull that is already running when
            // the deadline passes is allowed to finish.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(number(3));
            unsigned long count = 0;
            while (count < wanted && std::chrono::steady_clock::now() < deadline) {
                stPair pair{nullptr, nullptr};
                if (subscription->Pull(pair.reader, pair.stream, 100) == Tz::eOk) {
                    Release_Pair(pair);
                    ++count;
                }
            }
            printf("collected %lu %lu\n", number(1), count);
        } else if (verb == "release") {
            // Prints what Release returns. The slot is nulled so the cleanup at exit skips it.
            const int32_t count = subscriptions.at(number(1))->Release();
            subscriptions.at(number(1)) = nullptr;
            printf("release %lu %d\n", number(1), count);
        } else if (verb == "drop") {
            // Releases every pair kept by pull in one go, letting tests watch counts fall.
            for (const stPair& pair : held) {
                Release_Pair(pair);
            }
            held.clear();
        } else if (verb == "import") {
            // Takes the rest of the command after the prefix instead of part[1], so a path that
            // contains colons stays whole.
            printf("import %d\n", core->Import(command.substr(strlen("import:")).c_str()));
        } else if (verb == "open") {
            Tz::IStorageReader* reader = nullptr;
            // The reader is only used for its name and is released straight after printing.
            const int32_t result = core->Open_Storage(nullptr, &reader, command.substr(strlen("open:")).c_str());
            printf("open %d %s\n", result, reader ? Name_Of(reader).c_str() : "null");
            if (reader) {
                reader->Release();
            }
        } else if (verb == "storage") {
            Tz::stStreamInfo info{};
            info.sType = Type_Of(arg(1));
            Tz::IStorage* storage = nullptr;
            // Prints only whether a storage came back.
            const int32_t result = core->Create_Storage(&info, storage);
            printf("storage %d %s\n", result, storage ? "made" : "null");
        } else if (verb == "viewer") {
            GUID type = Type_Of(arg(1));
            // Only the type is passed, and the viewer is released as soon as its creation has been
            // reported.
            Tz::IViewer* viewer = core->Create_Viewer(nullptr, &type, nullptr, nullptr, nullptr);
            printf("viewer %s\n", viewer ? "made" : "null");
            if (viewer) {
                viewer->Release();
            }
        } else if (verb == "enum") {
            void* out = nullptr;
            // The enumerator is listed and then asked for the index equal to its count; "
            // past-end" shows that index still returned a plug-in, " end" that it returned null.
            core->Query_Interface(Tz::eStoragesEnumerator, out);
            auto* storages = static_cast<Tz::IPluginsEnumerator*>(out);
            std::string line = "enum " + std::to_string(storages->Get_Count());
            for (size_t index = 0; index < storages->Get_Count(); ++index) {
                Tz::stPluginInfo info{};
                storages->Get_Plugin(index)->Get_Info(info);
                line += " ";
                line += info.pName;
            }
            line += storages->Get_Plugin(storages->Get_Count()) ? " past-end" : " end";
            storages->Release();
            printf("%s\n", line.c_str());
        } else if (verb == "shared") {
            // Looks up the three shared objects by name and reports which exist; any that were
            // found are released in reverse order of lookup.
            IK3_Client*    client = K3_Get_Shared("TZ:K3");
            IK3_Trace*     trace = K3_Get_Shared_Trace("TZ:Tr");
            IK3_Telemetry* telemetry = K3_Get_Shared_Telemetry("TZ:Tl");
            printf("shared TZ:K3 %s TZ:Tr %s TZ:Tl %s\n", client ? "yes" : "no", trace ? "yes" : "no",
                   telemetry ? "yes" : "no");
            if (telemetry) {
                telemetry->Release();
            }
            if (trace) {
                trace->Release();
            }
            if (client) {
                client->Release();
            }
        } else if (verb == "props") {
            // The groups under "Root", in order.
            std::string line = "props";
            CProperty* root = core->Get_Properties();
            // A null root leaves the line as just "props". A group is named only when the lookup
            // succeeds, and its reference is dropped right after reading the name.
            for (uint32_t index = 0; root && index < root->Get_SubItems_Count(); ++index) {
                CProperty* group = nullptr;
                if (root->Get_SubItem_By_Index(index, group)) {
                    line += " ";
                    line += group->Get_Name();
                    group->Release();
                }
            }
            printf("%s\n", line.c_str());
        } else if (verb == "crash") {
            // Reports a SIGSEGV breakdown to the core through its notification method.
            core->BreakdownNotify(ECRASH_SIGSEGV, nullptr);
            printf("crash\n");
        } else if (verb == "sleep") {
            // Converts milliseconds to microseconds: sleep:250 waits 250000 microseconds.
            usleep(static_cast<useconds_t>(number(1) * 1000));
        } else {
            // Unrecognised verbs are echoed rather than stopping the run.
            printf("unknown %s\n", command.c_str());
        }
        // Flushing after every command lets a test read each step's line while the process is
        // still running or after it dies.
        fflush(stdout);
    }

    // As the main window does before the core goes: release what was taken from it.
    for (const stPair& pair : held) {
        // Held pairs go first, then subscriptions, both before the core is deleted.
        Release_Pair(pair);
    }
    for (Tz::IStreams* subscription : subscriptions) {
        if (subscription) {
            subscription->Release();
        }
    }
    // These two lines bracket the core's destruction in the journal, so tests can check that the
    // fixtures' shutdown lines fall between them.
    Journal("delete core");
    delete core;
    Journal("end");
    return 0;
}
