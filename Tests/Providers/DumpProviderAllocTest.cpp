// The dump provider's memory for a damaged file: a frame head may announce up to 64 MiB, but reading a file never
// takes more memory than the file's own bytes. Every heap request of this program is counted per thread, so it has
// a program of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DumpProvider.h"
#include "FakeCore.h"
#include "Support/AllocCounter/AllocCounter.h"
#include "Support/TempFolder.h"

TEST(DumpProviderMemory, AFrameHeadAnnouncingMoreThanTheFileHoldsIsNotMadeRoomFor)
{
    struct sCase
    {
        const char* what;
        uint32_t    announced;  // frame size in the head, channel 0
        size_t      body;       // bytes after the head
    };
    const sCase cases[] = {
        {"the largest frame, a few bytes there", CDumpProvider::MAX_FRAME, 100},
        {"60 MiB, nothing there", 60u << 20, 0},
        {"one byte more than there is", 4 + 4096 + 1, 4096},
    };
    CTempFolder folder;
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = folder / "damaged.k3d";
        {
            std::vector<char> bytes(CDumpProvider::HEADER_SIZE + 4 + c.body, 0);
            std::memcpy(bytes.data(), &CDumpProvider::MAGIC, sizeof(CDumpProvider::MAGIC));
            std::memcpy(bytes.data() + CDumpProvider::HEADER_SIZE, &c.announced, sizeof(c.announced));
            std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                          static_cast<std::streamsize>(bytes.size()));
        }
        CFakeCore core;
        void* out = nullptr;
        core.Query_Interface(Tz::eCore, out);
        auto* provider = new CDumpProvider(static_cast<Tz::ICore*>(out), 1 << 20);
        ASSERT_TRUE(provider->Start());

        t_uAllocatedBytes = 0;
        t_bCounting = true;
        const CDumpProvider::sReport report = provider->Replay(path);
        t_bCounting = false;

        EXPECT_FALSE(report.whole);
        EXPECT_EQ("the file ends inside a frame", report.error);
        EXPECT_EQ(0u, report.frames);
        EXPECT_EQ(4 + c.body, report.skippedBytes);
        EXPECT_LT(t_uAllocatedBytes, 1u << 20) << "bytes asked for while reading a file of "
                                               << CDumpProvider::HEADER_SIZE + 4 + c.body;
        provider->Release();
    }
}
