// Made-up K3 programs for madeup.sh: raw datagrams of the protocol, as a sender nobody checked sends them. Each
// program greets, and each of its telemetry channels sends values of each of its counter ids (declared first when
// asked), one after the other, round after round, or with --sites each of its trace channels describes that many
// call sites of --site-bytes bytes each (no calls), --batch of them at a time; then the programs stay, silent, for
// the hold time, and end without a bye. With --until-refused a trace channel stops describing at its first window
// refused (its stream refused, or its descriptions past what the server holds): the server answers a refused sender's
// windows a second apart, and takes none of the rest.
//
//   k3madeup --port N [--programs 10] [--channels 8] [--ids 4100] [--step 15 | --pick random|colliding]
//            [--values 1] [--declared] [--at-once] [--hold SECONDS] [--sites N --site-bytes 8000 [--batch 1000]
//            [--until-refused]] [--client-per-channel] [--busy-ms MS] [--senders N]
//
// With --client-per-channel each channel of a program is a K3 client of its own (a port of its own, the program's
// process id and start), as a program may have, so that one channel refused holds none of the others back. With
// --busy-ms each channel then sends a call of its first call site (or a value of its first counter) every MS
// milliseconds for the hold time, each client from a thread of its own, so that its stream never goes quiet. With
// --senders the programs send in turn from N loopback addresses of their own, 127.0.0.2 on, rather than from the
// system's choice (127.0.0.1): N senders rather than one.
//
// The ids are 0, step, 2 x step, ... unless picked: at random, or chosen to collide in a multiplicative hash
// (CMadeUpProgram::Ids). --values: the rounds, one value of each id each. With --at-once the programs send side by
// side, each from a thread of its own, rather than one after the other.
// Prints one JSON line once everything was sent and answered: what was sent, and how many windows were kept.
//
//   k3madeup --port N --linger SECONDS [--rate 24] [--as PID]
//
// With --linger, made-up programs come one a round, --rate rounds a second for that long, and none of them ever says
// bye: each greets, sends a malformed datagram and asks for a window of a packet it never sent. With --as, each one's
// hello names the process id and start of the process PID (a real program's, which its own K3 client sends), and
// rather than ask for a window it opens a stream: a window holding a telemetry channel's info. Prints one JSON line
// at the end: the programs, those answered, and the windows kept.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "MadeUpProgram.h"
#include "Shared/Proc.h"

namespace
{
// The start of process `pid` as its K3 client names it in its hello: 100 ns ticks since 1601; 0 when unknown.
uint64_t Start_Of(uint32_t pid)
{
    uint64_t ticks = 0;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!CProc::Read_Start_Ticks(stat.c_str(), ticks))
    {
        return 0;
    }
    std::ifstream proc("/proc/stat");
    std::string key;
    uint64_t bootSeconds = 0;
    while (proc >> key)
    {
        if (key == "btime" && proc >> bootSeconds)
        {
            break;
        }
    }
    long hz = sysconf(_SC_CLK_TCK);
    hz = hz > 0 ? hz : 100;
    return bootSeconds ? ticks * (10000000u / static_cast<uint64_t>(hz)) + bootSeconds * 10000000u +
                             CProc::EPOCH_1601_TO_1970
                       : 0;
}

// Made-up programs that come and never leave, one a round (see the head of the file).
int Linger(uint16_t port, uint32_t seconds, uint32_t rate, uint32_t as)
{
    uint64_t start = 0;
    if (as && !(start = Start_Of(as)))
    {
        std::fprintf(stderr, "k3madeup: no process %u to name\n", as);
        return 2;
    }
    const uint32_t rounds = seconds * rate;
    uint32_t answered = 0;
    uint32_t kept = 0;
    uint64_t sent = 0;
    // Every program keeps its socket (its port) to the end, as programs that hang do.
    std::vector<std::unique_ptr<CMadeUpProgram>> made;
    const auto begin = std::chrono::steady_clock::now();
    for (uint32_t round = 0; round < rounds; round++)
    {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(uint64_t{round} * 1000000 / rate));
        made.push_back(std::make_unique<CMadeUpProgram>(port, 100000 + round, round + 1));
        CMadeUpProgram& program = *made.back();
        if (as)
        {
            program.Set_Process(as, start);
        }
        if (!program.Greet(1000))
        {
            continue;
        }
        answered++;
        program.Post_Malformed();
        if (!as)
        {
            program.Post_Lacking_Window();
            continue;
        }
        std::vector<uint8_t> records;
        CMadeUpProgram::Telemetry_Info(records, "Made up");
        if (program.Send(0, records))
        {
            kept += program.Last_Result() ? 1 : 0;
        }
        sent += program.Sent();
    }
    std::printf("{\"programs\":%u,\"answered\":%u,\"as\":%u,\"sent\":%llu,\"kept\":%u}\n", rounds, answered, as,
                static_cast<unsigned long long>(sent), kept);
    std::fflush(stdout);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    uint32_t port = 9009;
    uint32_t programs = 10;
    uint32_t channels = 8;
    uint32_t ids = 4100;
    uint32_t step = 15;
    std::string pick = "step";
    uint32_t values = 1;
    bool declared = false;
    bool atOnce = false;
    uint32_t hold = 0;
    uint32_t sites = 0;
    uint32_t siteBytes = 8000;
    uint32_t batch = 1000;
    bool untilRefused = false;
    uint32_t linger = 0;
    uint32_t rate = 24;
    uint32_t as = 0;
    bool clientPerChannel = false;
    uint32_t busyMs = 0;
    uint32_t senders = 0;
    for (int i = 1; i < argc; i++)
    {
        const std::string option = argv[i];
        const bool valued = i + 1 < argc;
        if (option == "--declared")
        {
            declared = true;
        }
        else if (option == "--at-once")
        {
            atOnce = true;
        }
        else if (option == "--until-refused")
        {
            untilRefused = true;
        }
        else if (option == "--client-per-channel")
        {
            clientPerChannel = true;
        }
        else if (valued && option == "--busy-ms")
        {
            busyMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--senders")
        {
            senders = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--batch")
        {
            batch = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--port")
        {
            port = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--programs")
        {
            programs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--channels")
        {
            channels = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--ids")
        {
            ids = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--step")
        {
            step = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--pick")
        {
            pick = argv[++i];
        }
        else if (valued && option == "--values")
        {
            values = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--sites")
        {
            sites = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--site-bytes")
        {
            siteBytes = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--linger")
        {
            linger = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--rate")
        {
            rate = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--as")
        {
            as = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else if (valued && option == "--hold")
        {
            hold = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        }
        else
        {
            std::fprintf(stderr, "k3madeup: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (linger)
    {
        if (port == 0 || port > 65535 || rate == 0 || rate > 10000 || linger > 86400)
        {
            std::fprintf(stderr, "k3madeup: the port 1 to 65535, the rate 1 to 10000 a second, the linger a day at "
                                 "most\n");
            return 2;
        }
        return Linger(static_cast<uint16_t>(port), linger, rate, as);
    }
    const bool stepped = pick == "step";
    if (port == 0 || port > 65535 || channels == 0 || channels > 32 || ids == 0 || ids > 65536 || values == 0 ||
        (stepped && (step == 0 || uint64_t{ids - 1} * step > 0xFFFF)) ||
        (!stepped && pick != "random" && pick != "colliding") || sites > 65536 || siteBytes < 16 || siteBytes > 60000 ||
        batch == 0 || senders > 250)
    {
        std::fprintf(stderr, "k3madeup: the ids and sites must fit 16 bits and the ids be picked by step, at random "
                             "or colliding, the channels 1 to 32, the port 1 to 65535, a site 16 to 60000 bytes, "
                             "the senders at most 250\n");
        return 2;
    }
    std::vector<uint16_t> chosen;
    for (uint32_t i = 0; stepped && i < ids; i++)
    {
        chosen.push_back(static_cast<uint16_t>(i * step));
    }
    if (!stepped)
    {
        chosen = CMadeUpProgram::Ids(pick == "random" ? CMadeUpProgram::eIds::eRandom
                                                      : CMadeUpProgram::eIds::eColliding,
                                     ids, 1);
    }
    // The clients: one a program, or one for each channel of each program.
    const uint32_t clientsOfProgram = clientPerChannel ? channels : 1;
    std::vector<std::unique_ptr<CMadeUpProgram>> made;
    for (uint32_t p = 0; p < programs; p++)
    {
        const uint32_t from = senders ? (127u << 24) + 2 + p % senders : 0;
        for (uint32_t c = 0; c < clientsOfProgram; c++)
        {
            made.push_back(std::make_unique<CMadeUpProgram>(static_cast<uint16_t>(port), 60000 + p, p + 1, from));
        }
    }
    const auto client = [&](uint32_t p, uint32_t channel) -> CMadeUpProgram& {
        return *made[p * clientsOfProgram + (clientPerChannel ? channel : 0)];
    };
    // One program: greets (each of its clients), then each of its channels sends its records; a program the server
    // does not answer is said, and fails the run.
    std::atomic<uint32_t> kept{0};
    std::atomic<bool> failed{false};
    const auto run = [&](uint32_t p) {
        for (uint32_t c = 0; c < clientsOfProgram; c++)
        {
            if (!made[p * clientsOfProgram + c]->Greet())
            {
                std::fprintf(stderr, "k3madeup: program %u was not answered\n", p);
                failed = true;
                return;
            }
        }
        for (uint32_t channel = 0; channel < channels; channel++)
        {
            CMadeUpProgram& program = client(p, channel);
            std::vector<uint8_t> records;
            const std::string name = "Made up " + std::to_string(channel);
            bool refused = false;
            if (sites)
            {
                // In batches, so that the program holds a few MB at a time.
                CMadeUpProgram::Trace_Info(records, name.c_str());
                for (uint32_t i = 0; i < sites && !refused; i++)
                {
                    CMadeUpProgram::Call_Site(records, static_cast<uint16_t>(i), siteBytes);
                    if ((i + 1) % batch == 0 && i + 1 < sites && program.Send(channel, records))
                    {
                        records.clear();
                        refused = untilRefused && program.Last_Result() == 0;
                    }
                }
            }
            else
            {
                CMadeUpProgram::Telemetry_Info(records, name.c_str());
            }
            for (uint32_t round = 0; round < values && !sites; round++)
            {
                for (uint32_t i = 0; i < chosen.size(); i++)
                {
                    if (declared && round == 0)
                    {
                        CMadeUpProgram::Counter(records, chosen[i], "c" + std::to_string(i));
                    }
                    CMadeUpProgram::Value(records, chosen[i], static_cast<uint16_t>(round), i);
                }
            }
            if (refused)
            {
                continue;
            }
            if (!program.Send(channel, records))
            {
                std::fprintf(stderr, "k3madeup: program %u channel %u was not answered\n", p, channel);
                failed = true;
                return;
            }
            kept += program.Last_Result() ? 1 : 0;
        }
    };
    if (atOnce)
    {
        std::vector<std::thread> threads;
        for (uint32_t p = 0; p < programs; p++)
        {
            threads.emplace_back(run, p);
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
    }
    else
    {
        for (uint32_t p = 0; p < programs && !failed; p++)
        {
            run(p);
        }
    }
    if (failed)
    {
        return 1;
    }
    uint64_t sent = 0;
    for (const auto& program : made)
    {
        sent += program->Sent();
    }
    std::printf("{\"programs\":%u,\"channels\":%u,\"ids\":%u,\"pick\":\"%s\",\"step\":%u,\"values\":%u,"
                "\"declared\":%d,\"sites\":%u,\"sent\":%llu,\"kept\":%u,\"clients\":%zu,\"busy_ms\":%u,"
                "\"senders\":%u}\n",
                programs, channels, ids, pick.c_str(), step, values, declared ? 1 : 0, sites,
                static_cast<unsigned long long>(sent), kept.load(), made.size(), busyMs, senders);
    std::fflush(stdout);
    if (!busyMs)
    {
        std::this_thread::sleep_for(std::chrono::seconds(hold));
        return 0;
    }
    // Kept busy for the hold time: each client sends on each of its channels, one record a channel, then waits for
    // the next beat. A window the server answers late (a refused client's, a second apart) only slows its own client.
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    const auto beat = [&](uint32_t c) {
        CMadeUpProgram& program = *made[c];
        const uint32_t p = c / clientsOfProgram;
        const uint32_t first = clientPerChannel ? c % clientsOfProgram : 0;
        const uint32_t last = clientPerChannel ? first + 1 : channels;
        uint32_t next = 1;
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop)
        {
            lock.unlock();
            for (uint32_t channel = first; channel < last; channel++)
            {
                std::vector<uint8_t> records;
                if (sites)
                {
                    CMadeUpProgram::Call(records, 0, next);
                }
                else
                {
                    CMadeUpProgram::Value(records, chosen[0], static_cast<uint16_t>(values + next), next);
                }
                if (!program.Send(channel, records))
                {
                    std::fprintf(stderr, "k3madeup: program %u channel %u was not answered while busy\n", p, channel);
                    return;
                }
            }
            next++;
            lock.lock();
            changed.wait_for(lock, std::chrono::milliseconds(busyMs), [&] { return stop; });
        }
    };
    std::vector<std::thread> beating;
    for (uint32_t c = 0; c < made.size(); c++)
    {
        beating.emplace_back(beat, c);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(hold), [&] { return stop; });
        stop = true;
    }
    changed.notify_all();
    for (std::thread& thread : beating)
    {
        thread.join();
    }
    return 0;
}
