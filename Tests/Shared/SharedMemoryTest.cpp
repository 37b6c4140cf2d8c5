// Named records of the process: creation, lock, read, write, unlink, and the refusal of records that
// another user owns or that others may write.
#include "Shared/Clock.h"
#include "Shared/SharedMemory.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace
{
// Builds the object name for the running process; NamesCarryTypeProcessAndText shows the expected
// form.
std::string Object_Name(CShared::eType type, const std::string& text)
{
    char buffer[256];
    EXPECT_TRUE(CShared::Create_Name(buffer, sizeof buffer, type, text.c_str()));
    return buffer;
}

// Where the system keeps the objects of a name.
std::string Memory_File(const std::string& text)
{
    // Shared memory objects appear under /dev/shm, with the name's leading '/' serving as the
    // separator.
    return "/dev/shm" + Object_Name(CShared::eMemory, text);
}

std::string Semaphore_File(const std::string& text)
{
    // Named semaphores appear there as sem.<name>, so the leading '/' is dropped.
    return "/dev/shm/sem." + Object_Name(CShared::eSemaphore, text).substr(1);
}

bool Exists(const std::string& path)
{
    struct stat info{};
    // lstat reports a link as present without following it.
    return lstat(path.c_str(), &info) == 0;
}

std::array<unsigned char, 88> Pattern(unsigned char seed)
{
    std::array<unsigned char, 88> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // Byte i is seed + 3i modulo 256, so different seeds give different bytes at every
        // position.
        bytes[i] = static_cast<unsigned char>(seed + i * 3);
    }
    return bytes;
}

// A record created for one test and removed at its end, whatever the test left.
class Shared : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test's own name keeps the records of different tests apart.
        m_sName = std::string("Test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_aData = Pattern(7);
        ASSERT_TRUE(CShared::Create(&m_pHandle, m_sName.c_str(), m_aData.data(), m_aData.size()));
        ASSERT_NE(m_pHandle, nullptr);
    }

    void TearDown() override
    {
        // Modes changed by a test are put back before the record is closed and unlinked.
        chmod(Memory_File(m_sName).c_str(), 0600);
        chmod(Semaphore_File(m_sName).c_str(), 0600);
        CShared::Close(m_pHandle);
        CShared::UnLink(m_sName.c_str());
    }

    const char* Name() const { return m_sName.c_str(); }

    std::string m_sName;
    std::array<unsigned char, 88> m_aData{};
    CShared::sShared* m_pHandle = nullptr;
};
} // namespace

TEST(SharedNames, NamesCarryTypeProcessAndText)
{
    const std::string pid = std::to_string(getpid());
    // Names take the form /K3_Type<type>_PID<pid>_Text<text>, with the text copied as given.
    EXPECT_EQ(Object_Name(CShared::eSemaphore, "Crash"), "/K3_Type0_PID" + pid + "_TextCrash");
    EXPECT_EQ(Object_Name(CShared::eMemory, "Cln_TZ:K3"), "/K3_Type1_PID" + pid + "_TextCln_TZ:K3");
    char buffer[64];
    // Type 2 is refused, and so is a null text.
    EXPECT_FALSE(CShared::Create_Name(buffer, sizeof buffer, static_cast<CShared::eType>(2), "x"));
    EXPECT_FALSE(CShared::Create_Name(buffer, sizeof buffer, CShared::eMemory, nullptr));
    const size_t length = Object_Name(CShared::eMemory, "x").size();
    // A buffer of exactly the name's length has no room for the terminator; one byte more is
    // enough.
    EXPECT_FALSE(CShared::Create_Name(buffer, length, CShared::eMemory, "x")) << "a cut name is no name";
    EXPECT_TRUE(CShared::Create_Name(buffer, length + 1, CShared::eMemory, "x"));
}

TEST_F(Shared, ObjectsAreCreatedForTheOwnerOnly)
{
    for (const std::string& path : {Memory_File(m_sName), Semaphore_File(m_sName)})
    {
        struct stat info{};
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
        // Both objects get mode 0600 and the effective user as owner, and the memory object is
        // sized to the 88-byte record.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
        EXPECT_EQ(info.st_uid, geteuid()) << path;
    }
    struct stat info{};
    ASSERT_EQ(lstat(Memory_File(m_sName).c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 88);
}

TEST_F(Shared, ReadCopiesTheWholeRecordOnlyWhenItFits)
{
    std::array<unsigned char, 100> buffer{};
    buffer.fill(0xEE);
    // A buffer shorter than the record is refused before anything is copied.
    EXPECT_FALSE(CShared::Read(Name(), buffer.data(), 87));
    EXPECT_EQ(buffer[0], 0xEE);
    ASSERT_TRUE(CShared::Read(Name(), buffer.data(), buffer.size()));
    EXPECT_TRUE(std::equal(m_aData.begin(), m_aData.end(), buffer.begin()));
    EXPECT_EQ(buffer[88], 0xEE) << "only the record's length is copied";
    EXPECT_FALSE(CShared::Read(Name(), nullptr, 100));
    EXPECT_FALSE(CShared::Read(Name(), buffer.data(), 0));
    EXPECT_FALSE(CShared::Read(nullptr, buffer.data(), 100));
    EXPECT_FALSE(CShared::Read("Never_Created", buffer.data(), 100));
}

TEST_F(Shared, WriteChangesOnlyTheGivenPrefix)
{
    const auto update = Pattern(200);
    // Writing 16 bytes replaces the first 16 and keeps the rest of the record.
    ASSERT_TRUE(CShared::Write(Name(), update.data(), 16));
    std::array<unsigned char, 88> back{};
    ASSERT_TRUE(CShared::Read(Name(), back.data(), back.size()));
    EXPECT_TRUE(std::equal(update.begin(), update.begin() + 16, back.begin()));
    EXPECT_TRUE(std::equal(m_aData.begin() + 16, m_aData.end(), back.begin() + 16));
    std::array<unsigned char, 89> tooLong{};
    // Data longer than the record is refused.
    EXPECT_FALSE(CShared::Write(Name(), tooLong.data(), tooLong.size()));
    EXPECT_FALSE(CShared::Write("Never_Created", update.data(), 16));
}

TEST_F(Shared, LockIsExclusiveAndTimesOut)
{
    sem_t* held = nullptr;
    EXPECT_EQ(CShared::Lock(Name(), held, 0), CShared::LOCK_TIMEOUT) << "zero milliseconds tries nothing";
    EXPECT_EQ(held, nullptr);
    ASSERT_EQ(CShared::Lock(Name(), held, 100), CShared::LOCK_DONE);
    ASSERT_NE(held, nullptr);

    int other = -1;
    uint64_t waited = 0;
    std::thread contender([&] {
        // The out value starts non-null, so the test can see that a failed Lock resets it to
        // nullptr.
        sem_t* semaphore = reinterpret_cast<sem_t*>(&other);
        // Counter readings on either side measure how long the failing Lock kept trying.
        const uint64_t start = GetPerformanceCounter();
        other = CShared::Lock(Name(), semaphore, 5);
        waited = GetPerformanceCounter() - start;
        EXPECT_EQ(semaphore, nullptr);
    });
    contender.join();
    EXPECT_EQ(other, CShared::LOCK_TIMEOUT);
    EXPECT_GE(waited, 5 * PERFORMANCE_COUNTER_FREQUENCY / 1000) << "five tries a millisecond apart";

    CShared::UnLock(held);
    sem_t* again = nullptr;
    // After UnLock the lock can be taken again at once.
    ASSERT_EQ(CShared::Lock(Name(), again, 5), CShared::LOCK_DONE);
    CShared::UnLock(again);

    sem_t* none = nullptr;
    EXPECT_EQ(CShared::Lock("Never_Created", none, 5), CShared::LOCK_NO_SEMAPHORE);
    // A null name answers LOCK_NO_MEMORY, an unknown name LOCK_NO_SEMAPHORE.
    EXPECT_EQ(CShared::Lock(nullptr, none, 5), CShared::LOCK_NO_MEMORY);
}

TEST_F(Shared, LockWonAfterTheRecordWasRemovedHoldsTheCurrentRecordOrNone)
{
    // A waiter opens the semaphore of the record it finds, then the holder removes that record (and perhaps makes
    // a new one of the same name) before it lets go. The waiter must not come back holding the removed record's
    // lock while it reads and writes whatever record carries the name now.
    struct Case
    {
        const char* what;
        bool        remade;
        int         result;
    };
    const Case cases[] = {
        {"record removed", false, CShared::LOCK_NO_SEMAPHORE},
        {"record removed and made anew", true, CShared::LOCK_DONE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The first case leaves no record, so the second case makes one first.
        if (!m_pHandle)
        {
            ASSERT_TRUE(CShared::Create(&m_pHandle, Name(), m_aData.data(), m_aData.size()));
        }
        sem_t* held = nullptr;
        ASSERT_EQ(CShared::Lock(Name(), held, 100), CShared::LOCK_DONE);

        int    waiter_result = -1;
        sem_t* waiter_semaphore = nullptr;
        std::thread waiter([&] { waiter_result = CShared::Lock(Name(), waiter_semaphore, 5000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the waiter has opened the semaphore

        // Close removes the record while the waiter is still blocked on its semaphore.
        CShared::Close(m_pHandle);
        m_pHandle = nullptr;
        if (c.remade)
        {
            const auto fresh = Pattern(50);
            ASSERT_TRUE(CShared::Create(&m_pHandle, Name(), fresh.data(), fresh.size()));
        }
        // Only now is the removed record's lock released, which lets the waiter finish.
        CShared::UnLock(held);
        waiter.join();

        EXPECT_EQ(c.result, waiter_result);
        if (c.remade)
        {
            sem_t* other = nullptr;
            // The waiter holds the new record's lock, so a 5 ms try times out.
            EXPECT_EQ(CShared::LOCK_TIMEOUT, CShared::Lock(Name(), other, 5)) << "the waiter holds the new record";
            CShared::UnLock(other);
        }
        CShared::UnLock(waiter_semaphore);
    }
}

TEST_F(Shared, CreatingAnExistingNameFailsAndLeavesTheRecord)
{
    // The handle starts non-null, so the test can see the failed Create set it to nullptr.
    CShared::sShared* second = reinterpret_cast<CShared::sShared*>(this);
    const auto other = Pattern(99);
    EXPECT_FALSE(CShared::Create(&second, Name(), other.data(), other.size()));
    EXPECT_EQ(second, nullptr);
    std::array<unsigned char, 88> back{};
    ASSERT_TRUE(CShared::Read(Name(), back.data(), back.size()));
    EXPECT_EQ(back, m_aData);
    sem_t* held = nullptr;
    // The semaphore is still free, so the failed Create did not leave it held.
    ASSERT_EQ(CShared::Lock(Name(), held, 5), CShared::LOCK_DONE);
    CShared::UnLock(held);
}

TEST_F(Shared, ClosingTheHandleRemovesTheRecordAndTheNameCanBeReused)
{
    CShared::Close(m_pHandle);
    m_pHandle = nullptr;
    // Close removes both the memory file and the semaphore file.
    EXPECT_FALSE(Exists(Memory_File(m_sName)));
    EXPECT_FALSE(Exists(Semaphore_File(m_sName)));
    std::array<unsigned char, 88> back{};
    EXPECT_FALSE(CShared::Read(Name(), back.data(), back.size()));
    sem_t* held = nullptr;
    EXPECT_EQ(CShared::Lock(Name(), held, 5), CShared::LOCK_NO_SEMAPHORE);
    // A record of the same name can be made again, and TearDown removes it.
    ASSERT_TRUE(CShared::Create(&m_pHandle, Name(), m_aData.data(), m_aData.size()));
}

TEST_F(Shared, UnLinkRemovesBothNames)
{
    EXPECT_TRUE(CShared::UnLink(Name()));
    EXPECT_FALSE(Exists(Memory_File(m_sName)));
    EXPECT_FALSE(Exists(Semaphore_File(m_sName)));
    // A second UnLink finds nothing and answers false.
    EXPECT_FALSE(CShared::UnLink(Name()));
    CShared::Close(m_pHandle);
    // The handle is closed and the record made again, so TearDown has one to remove.
    ASSERT_TRUE(CShared::Create(&m_pHandle, Name(), m_aData.data(), m_aData.size()));
}

TEST_F(Shared, HandleStoredThroughAnOutPointerInsideTheData)
{
    struct sRecord
    {
        CShared::sShared* pHandle;
        uint64_t uValue;
    } record{nullptr, 0x1122334455667788ull};
    const std::string name = m_sName + "_Self";
    ASSERT_TRUE(CShared::Create(&record.pHandle, name.c_str(), reinterpret_cast<const unsigned char*>(&record),
                                sizeof record));
    sRecord back{};
    ASSERT_TRUE(CShared::Read(name.c_str(), &back, sizeof back));
    EXPECT_EQ(back.pHandle, record.pHandle);
    EXPECT_NE(back.pHandle, nullptr);
    EXPECT_EQ(back.uValue, record.uValue);
    // Closing through the handle read back from the record removes that record.
    CShared::Close(back.pHandle);
    EXPECT_FALSE(CShared::Read(name.c_str(), &back, sizeof back));
}

TEST_F(Shared, RecordsWritableByOthersAreRefused)
{
    struct Case
    {
        mode_t mode;
        bool trusted;
    };
    // Any group or other write bit makes Read, Write and Lock refuse, while read bits alone are
    // accepted.
    const Case cases[] = {{0620, false}, {0602, false}, {0666, false}, {0640, true}, {0600, true}};
    std::array<unsigned char, 88> back{};
    for (const auto& c : cases)
    {
        ASSERT_EQ(chmod(Memory_File(m_sName).c_str(), c.mode), 0);
        ASSERT_EQ(chmod(Semaphore_File(m_sName).c_str(), c.mode), 0);
        EXPECT_EQ(CShared::Read(Name(), back.data(), back.size()), c.trusted) << std::oct << c.mode;
        EXPECT_EQ(CShared::Write(Name(), m_aData.data(), 8), c.trusted) << std::oct << c.mode;
        sem_t* held = nullptr;
        const int locked = CShared::Lock(Name(), held, 5);
        EXPECT_EQ(locked, c.trusted ? CShared::LOCK_DONE : CShared::LOCK_NO_SEMAPHORE) << std::oct << c.mode;
        CShared::UnLock(held);
    }
}

TEST_F(Shared, RecordsOfAnotherUserAreRefused)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "giving an object to another user needs root";
    }
    // An owner other than the test's effective user.
    const uid_t other = 65534;
    ASSERT_EQ(chown(Memory_File(m_sName).c_str(), other, static_cast<gid_t>(-1)), 0);
    std::array<unsigned char, 88> back{};
    // A foreign memory object alone makes Read and Write refuse.
    EXPECT_FALSE(CShared::Read(Name(), back.data(), back.size()));
    EXPECT_FALSE(CShared::Write(Name(), m_aData.data(), 8));
    ASSERT_EQ(chown(Semaphore_File(m_sName).c_str(), other, static_cast<gid_t>(-1)), 0);
    sem_t* held = nullptr;
    // With the semaphore foreign too, Lock refuses and leaves held null.
    EXPECT_EQ(CShared::Lock(Name(), held, 5), CShared::LOCK_NO_SEMAPHORE);
    EXPECT_EQ(held, nullptr);
    // Once the memory object belongs to the test's user again, Read succeeds although the
    // semaphore still belongs to the other user.
    ASSERT_EQ(chown(Memory_File(m_sName).c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(CShared::Read(Name(), back.data(), back.size()));
}

TEST(SharedCreate, FailureRemovesOnlyWhatTheCallCreated)
{
    const std::string name = "Test_Partial";
    const auto data = Pattern(1);
    // A semaphore left without its memory object: creation fails and leaves it in place.
    sem_t* stray = sem_open(Object_Name(CShared::eSemaphore, name).c_str(), O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(stray, SEM_FAILED);
    sem_close(stray);
    CShared::sShared* handle = nullptr;
    // Create fails on the existing semaphore and makes no memory object.
    EXPECT_FALSE(CShared::Create(&handle, name.c_str(), data.data(), data.size()));
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(Exists(Semaphore_File(name)));
    EXPECT_FALSE(Exists(Memory_File(name)));
    sem_unlink(Object_Name(CShared::eSemaphore, name).c_str());

    // A memory object left without its semaphore: the semaphore this call made is removed again.
    const int fd = shm_open(Object_Name(CShared::eMemory, name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_NE(fd, -1);
    close(fd);
    // Create fails on the existing memory object, removes the semaphore it made, and leaves the
    // memory object.
    EXPECT_FALSE(CShared::Create(&handle, name.c_str(), data.data(), data.size()));
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(Exists(Semaphore_File(name)));
    EXPECT_TRUE(Exists(Memory_File(name)));
    shm_unlink(Object_Name(CShared::eMemory, name).c_str());

    // A null name, null data, zero size and null out pointer are each refused.
    EXPECT_FALSE(CShared::Create(&handle, nullptr, data.data(), data.size()));
    EXPECT_FALSE(CShared::Create(&handle, name.c_str(), nullptr, data.size()));
    EXPECT_FALSE(CShared::Create(&handle, name.c_str(), data.data(), 0));
    EXPECT_FALSE(CShared::Create(nullptr, name.c_str(), data.data(), data.size()));
}
