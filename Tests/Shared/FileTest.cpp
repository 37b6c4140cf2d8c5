// The descriptor file and the folder operations, on real files in a temporary folder.
#include "Support/CaptureStdout.h"
#include "Support/TempFolder.h"

#include "Shared/FSys.h"
#include "Shared/File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace
{
// Restores the creation mask when the test ends.
class CUmask
{
public:
    // umask installs the new mask and returns the one it replaces, which the destructor puts back,
    // so the expected modes in a test hold only while this object lives.
    explicit CUmask(mode_t mask) : m_uOld(umask(mask)) {}
    ~CUmask() { umask(m_uOld); }

private:
    mode_t m_uOld;
};

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
// bits, so a regular file with rw-r--r-- compares equal to 0644; a failed stat is reported and the
// zeroed struct gives 0.
mode_t Mode_Of(const std::string& path)
{
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Each entry of /proc/self/fd is one open descriptor of this process, the iterator's own among
// them; every call counts that one extra, so differences between two calls stay exact.
size_t Open_Descriptors()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        (void)entry;
        ++count;
    }
    return count;
}

void Write_Text(const std::string& path, const std::string& text)
{
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

// The smallest list the enumeration appends to: it owns the strings it receives.
struct CPathList
{
    // Each pointer the enumeration hands over is wrapped here, so the list owns and frees every
    // string.
    std::vector<std::unique_ptr<CWString>> items;
    // The null answer for an empty list is what the first Add_After must receive.
    void* Get_Tail() { return items.empty() ? nullptr : items.back().get(); }
    // Checking the anchor against the current tail proves each element is appended after the last
    // one; returning the element lets the caller pass it back as the next anchor.
    void* Add_After(void* after, CWString* element)
    {
        EXPECT_EQ(after, Get_Tail()) << "enumeration appends at the tail";
        items.emplace_back(element);
        return element;
    }
    // A set makes the comparison independent of the order in which folders are walked.
    std::set<std::string> Paths() const
    {
        std::set<std::string> out;
        for (const auto& item : items)
        {
            out.insert(item->Get());
        }
        return out;
    }
};
} // namespace

TEST(PFile, CreationModesFollowTheFlagsAndTheMask)
{
    CTempFolder dir;
    // With mask 022, a requested 0666 becomes 0644 and a read-only 0444 stays 0444, whatever the
    // mask the tests were started with.
    CUmask mask(022);
    struct Case
    {
        uint32_t flags;
        mode_t mode;
    };
    // The last case shows that opening a missing path without CREATE still creates it.
    const Case cases[] = {
        {IFile::CREATE | IFile::MODE_RW, 0644},
        {IFile::CREATE | IFile::MODE_RO, 0444},
        {IFile::CREATE, 0644},   // no explicit mode: readable and writable, never mode 000
        {0, 0644},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        // Each case gets its own new name, f0 to f3, so every open creates a file rather than
        // reopening one.
        const std::string path = dir / ("f" + std::to_string(index++));
        CPFile file;
        ASSERT_TRUE(file.Open(path.c_str(), c.flags)) << c.flags;
        EXPECT_TRUE(file.IsOpened());
        EXPECT_EQ(Mode_Of(path), c.mode) << "flags " << c.flags;
        // Close(1) on /dev/full fails below because that device cannot be flushed, so 1 asks for a
        // flush before closing.
        EXPECT_TRUE(file.Close(1));
        EXPECT_FALSE(file.IsOpened());
    }
}

TEST(PFile, CreateTruncatesAndPlainOpenKeepsTheContent)
{
    CTempFolder dir;
    const std::string path = dir / "data";
    Write_Text(path, "0123456789");
    CPFile file;
    ASSERT_TRUE(file.Open(path.c_str(), 0));
    EXPECT_EQ(file.Get_Size(), 10u);
    EXPECT_EQ(file.Get_Position(), 0u);
    // Opening an object that is already open replaces its descriptor, and CREATE empties the
    // existing file.
    ASSERT_TRUE(file.Open(path.c_str(), IFile::CREATE | IFile::MODE_RW));
    EXPECT_EQ(file.Get_Size(), 0u);
}

TEST(PFile, WriteReadAndPositionsRoundTrip)
{
    CTempFolder dir;
    const std::string path = dir / "data";
    CPFile file;
    ASSERT_TRUE(file.Open(path.c_str(), IFile::CREATE | IFile::MODE_RW));
    std::vector<unsigned char> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // The byte is i*7 taken modulo 256, for example i = 37 gives 259 and stores 3, so a read
        // from a wrong offset shows up as different bytes.
        bytes[i] = static_cast<unsigned char>(i * 7);
    }
    EXPECT_EQ(file.Write(bytes.data(), bytes.size(), 1), bytes.size());
    EXPECT_EQ(file.Get_Position(), bytes.size());
    ASSERT_TRUE(file.Set_Position(10));
    EXPECT_EQ(file.Get_Size(), bytes.size());
    EXPECT_EQ(file.Get_Position(), 10u) << "Get_Size returns to the previous position";
    std::vector<unsigned char> back(bytes.size());
    // The read asks for 100000 bytes but only 99990 remain after position 10, so the count shows
    // reads stop at the end of the file.
    EXPECT_EQ(file.Read(back.data(), back.size()), bytes.size() - 10);
    EXPECT_TRUE(std::equal(back.begin(), back.end() - 10, bytes.begin() + 10));
    // At the end of the file a read answers 0, not an error.
    EXPECT_EQ(file.Read(back.data(), back.size()), 0u);
}

// A never-opened file: closing it succeeds, every other call answers false or 0, and nothing is
// printed.
TEST(PFile, ClosedFileAnswersNeutralValues)
{
    CPFile file;
    char buffer[4];
    CCaptureStdout out;
    EXPECT_TRUE(file.Close(1));
    EXPECT_FALSE(file.Set_Position(0));
    EXPECT_EQ(file.Get_Position(), 0u);
    EXPECT_EQ(file.Get_Size(), 0u);
    EXPECT_EQ(file.Write("x", 1, 0), 0u);
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(file.Open(nullptr, 0));
    EXPECT_EQ(out.Finish(), "");
}

TEST(PFile, FailingWritePrintsTheErrorNumberAndZeroBytesPrintNothing)
{
    CPFile file;
    // /dev/full opens normally but every write to it fails with ENOSPC.
    ASSERT_TRUE(file.Open("/dev/full", 0));
    CCaptureStdout out;
    EXPECT_EQ(file.Write("", 0, 0), 0u);
    EXPECT_EQ(file.Write("abc", 3, 0), 0u);
    // Only the zero-byte write stays silent; the failing one prints the bare decimal error number,
    // with no text or newline.
    EXPECT_EQ(out.Finish(), std::to_string(ENOSPC));
}

// Parts of many sizes, empty ones among them, go out as one range. A pipe that a slow reader drains, and signals
// that keep interrupting the writer, cut the writes short anywhere: each goes on where the last one stopped.
TEST(PFile, PartsAreWrittenWholeAndInOrderThroughShortWrites)
{
    std::vector<std::string> pieces;
    std::string expected;
    for (uint32_t i = 0; i < 200; ++i)
    {
        // Every seventh part is empty, and the others vary, for example i = 1 gives 7919 bytes and
        // i = 3 gives 23757 % 20000 = 3757, so the total is far more than a pipe holds at once.
        const size_t size = i % 7 == 0 ? 0 : (i * 7919u) % 20000u;
        // The fill letter cycles through a to z, so a part written twice, skipped or out of order
        // changes the received text.
        pieces.emplace_back(size, static_cast<char>('a' + i % 26));
        expected += pieces.back();
    }
    std::vector<iovec> parts;
    for (std::string& piece : pieces)
    {
        // The iovecs point into the strings of pieces, which is never resized afterwards, so the
        // pointers stay valid.
        parts.push_back(iovec{piece.data(), piece.size()});
    }
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // A handler without SA_RESTART: a signal makes a blocked writev answer what it wrote so far.
    struct sigaction interrupt{};
    interrupt.sa_handler = [](int) {};
    struct sigaction previous{};
    // Signal dispositions belong to the whole process, so the previous one is saved and put back
    // at the end.
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);

    std::atomic<bool> done{false};
    uint64_t written = 0;
    std::thread writer([&] {
        written = Write_Descriptor_Parts(pipe_ends[1], parts.data(), static_cast<int>(parts.size()));
        // Closing the write end once all parts are out makes the reader's read answer 0 and end
        // its loop.
        close(pipe_ends[1]);
        // done is atomic because the main thread reads it while the writer sets it.
        done = true;
    });
    const pthread_t writer_thread = writer.native_handle();
    std::string received;
    char chunk[4096];
    for (;;)
    {
        if (!done)
        {
            // A signal is sent before every read while the writer still runs, so its blocked
            // writes are cut short again and again.
            pthread_kill(writer_thread, SIGUSR1);
        }
        const ssize_t got = read(pipe_ends[0], chunk, sizeof(chunk));
        // The read can itself be interrupted; it is simply tried again.
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
    }
    // join orders the writer's store to written before the check below.
    writer.join();
    close(pipe_ends[0]);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(written, expected.size());
    EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size() << " bytes";
}

// A write that fails part of the way answers what got there and prints the error number once.
TEST(PFile, PartsStopAtAFailedWriteAndAnswerWhatWasWritten)
{
    CTempFolder folder;
    const std::string path = folder.Path() + "/parts";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string first(3000, 'x');
    std::string second(5000, 'y');
    std::string third(4000, 'z');
    // The parts add up to 3000 + 0 + 5000 + 4000 = 12000 bytes, with an empty part whose pointer
    // is null in between.
    iovec parts[] = {{first.data(), first.size()}, {nullptr, 0}, {second.data(), second.size()}, {third.data(), third.size()}};
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous{};
    // Ignoring SIGXFSZ makes a write past the file size limit fail with EFBIG instead of ending
    // the process.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // With a 10000-byte limit, 3000 + 5000 bytes fit, the third part gets 2000 bytes, and the next
    // write fails, hence 10000 written and the content checked below.
    small.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CCaptureStdout out;
    const uint64_t written = Write_Descriptor_Parts(fd, parts, 4);
    const std::string printed = out.Finish();
    // The limit is restored at once, so the rest of the process runs without it.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    sigaction(SIGXFSZ, &previous, nullptr);
    close(fd);
    EXPECT_EQ(written, 10000u);
    EXPECT_EQ(printed, std::to_string(EFBIG));
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(content == first + second + third.substr(0, 2000));
}

TEST(PFile, OpenReleasesThePreviousDescriptorEvenWhenItsFlushFails)
{
    CTempFolder dir;
    const std::string path = dir / "next";
    const size_t before = Open_Descriptors();
    CPFile file;
    ASSERT_TRUE(file.Open("/dev/full", 0));
    EXPECT_FALSE(file.Close(1)) << "a device that cannot be flushed stays open";
    EXPECT_TRUE(file.IsOpened());
    // After the failed flush the object still holds /dev/full; the descriptor count rising by only
    // one shows the new open released it.
    ASSERT_TRUE(file.Open(path.c_str(), IFile::CREATE | IFile::MODE_RW));
    EXPECT_EQ(Open_Descriptors(), before + 1);
    EXPECT_TRUE(file.Close(0));
    EXPECT_EQ(Open_Descriptors(), before);
}

TEST(PFile, LastReleaseClosesTheDescriptor)
{
    CTempFolder dir;
    const std::string path = dir / "counted";
    const size_t before = Open_Descriptors();
    // A new CPFile starts with one reference, so the first Add_Ref answers 2.
    IFile* file = new CPFile();
    ASSERT_TRUE(file->Open(path.c_str(), IFile::CREATE | IFile::MODE_RW));
    EXPECT_EQ(file->Add_Ref(), 2);
    EXPECT_EQ(file->Release(), 1);
    EXPECT_EQ(Open_Descriptors(), before + 1);
    // The descriptor closes only when the count reaches 0; the pointer is not used after that.
    EXPECT_EQ(file->Release(), 0);
    EXPECT_EQ(Open_Descriptors(), before);
}

class Enumerate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        for (const char* sub : {"sub", "sub/deeper", "Other"})
        {
            // Folders come first so that the files below can be written into them.
            fs::create_directory(m_Dir / sub);
        }
        // The extensions mix upper and lower case, and one name holds a literal backslash.
        for (const char* file : {"a.TXT", "b.txt", "c.log", "sub/d.txt", "sub/deeper/e.Txt", "Other/f.txt",
                                 "back\\slash"})
        {
            Write_Text(m_Dir / file, "x");
        }
        // The three links point to a file, a folder and nothing; none of them may be listed, and
        // following linkdir would list sub's files twice.
        fs::create_symlink(m_Dir / "b.txt", m_Dir / "link.txt");
        fs::create_symlink(m_Dir / "sub", m_Dir / "linkdir");
        fs::create_symlink(m_Dir / "missing", m_Dir / "dangling.txt");
    }

    std::set<std::string> Run(const char* pattern, uint32_t depth)
    {
        CPathList list;
        CWString folder;
        folder.Set(m_Dir.Path().c_str());
        CFSYS::Enumerate_Files(&list, folder, pattern, depth);
        EXPECT_STREQ(folder.Get(), m_Dir.Path().c_str()) << "the folder text is restored";
        return list.Paths();
    }

    std::set<std::string> Expect(std::initializer_list<const char*> names)
    {
        std::set<std::string> out;
        for (const char* name : names)
        {
            // The enumeration lists full paths, so the expected names are joined to the folder the
            // same way.
            out.insert(m_Dir / name);
        }
        return out;
    }

    CTempFolder m_Dir;
};

TEST_F(Enumerate, DepthLimitsTheWalkAndLinksAreNeverListed)
{
    struct Case
    {
        const char* pattern;
        uint32_t depth;
        std::set<std::string> expected;
    };
    // Matching ignores case; depth 0 stays in the folder, 1 also takes its direct subfolders, a
    // backslash in a pattern is an ordinary character, "*.*" needs a dot, and "?" stands for
    // exactly one character.
    const Case cases[] = {
        {"*.txt", 0, Expect({"a.TXT", "b.txt"})},
        {"*.TXT", 0, Expect({"a.TXT", "b.txt"})},
        {"*.TXT", 1, Expect({"a.TXT", "b.txt", "sub/d.txt", "Other/f.txt"})},
        {"*.txt", CFSYS::WHOLE_TREE, Expect({"a.TXT", "b.txt", "sub/d.txt", "Other/f.txt", "sub/deeper/e.Txt"})},
        {"*.*", CFSYS::WHOLE_TREE, Expect({"a.TXT", "b.txt", "c.log", "sub/d.txt", "Other/f.txt",
                                           "sub/deeper/e.Txt"})},
        {"back\\*", 0, Expect({"back\\slash"})},
        {"?.LOG", 5, Expect({"c.log"})},
        {"*.so", CFSYS::WHOLE_TREE, Expect({})},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Run(c.pattern, c.depth), c.expected) << c.pattern << " depth " << c.depth;
    }
}

TEST_F(Enumerate, NullArgumentsAndMissingFoldersAddNothing)
{
    CPathList list;
    CWString folder;
    CFSYS::Enumerate_Files(&list, folder, "*", 0);
    folder.Set((m_Dir / "absent").c_str());
    CFSYS::Enumerate_Files(&list, folder, "*", 0);
    CFSYS::Enumerate_Files(&list, folder, nullptr, 0);
    // The cast gives the null list a pointer type.
    CFSYS::Enumerate_Files(static_cast<CPathList*>(nullptr), folder, "*", 0);
    EXPECT_TRUE(list.items.empty());
    EXPECT_STREQ(folder.Get(), (m_Dir / "absent").c_str());
}

TEST(FSys, DirectoryCreateBuildsTheWholePathAsUnsharedFolders)
{
    CTempFolder dir;
    // Mask 002 alone would leave group write on; the expected 0755 shows Directory_Create removes
    // it itself.
    CUmask mask(002);
    const std::string path = dir / "one/two/three";
    ASSERT_TRUE(CFSYS::Directory_Create(path.c_str()));
    for (const char* level : {"one", "one/two", "one/two/three"})
    {
        EXPECT_EQ(Mode_Of(dir / level), 0755u) << level;
    }
    EXPECT_TRUE(CFSYS::Directory_Create(path.c_str())) << "existing folders";
    EXPECT_TRUE(CFSYS::Directory_Create((path + "/").c_str()));
    Write_Text(dir / "plain", "x");
    // A regular file at the path, or anywhere along it, makes the call fail.
    EXPECT_FALSE(CFSYS::Directory_Create((dir / "plain").c_str()));
    EXPECT_FALSE(CFSYS::Directory_Create((dir / "plain/below").c_str()));
    EXPECT_FALSE(CFSYS::Directory_Create(nullptr));
}

TEST(FSys, FileExistsOnlyForRegularFiles)
{
    CTempFolder dir;
    Write_Text(dir / "plain", "x");
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    std::filesystem::create_symlink(dir / "none", dir / "dangling");
    mkfifo((dir / "fifo").c_str(), 0600);
    struct Case
    {
        std::string path;
        bool exists;
    };
    // Links to regular files are followed; a dangling link, a folder, a FIFO and a missing name
    // are not regular files.
    const Case cases[] = {
        {dir / "plain", true}, {dir / "link", true},  {dir / "dangling", false},
        {dir.Path(), false},   {dir / "fifo", false}, {dir / "none", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(CFSYS::File_Exists(c.path.c_str()), c.exists) << c.path;
    }
    EXPECT_FALSE(CFSYS::File_Exists(nullptr));
}

TEST(FSys, UserDirectoryIsTheRealUsersHome)
{
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    CWString home;
    // The old text is replaced, not extended.
    home.Set("old");
    // The home folder comes from the password entry of the real user id.
    ASSERT_TRUE(CFSYS::GetUserDirectory(&home));
    EXPECT_STREQ(home.Get(), entry->pw_dir);
    EXPECT_GE(home.Get_Capacity(), 4096u);
    EXPECT_TRUE(CFSYS::GetUserDirectory(nullptr));
}

TEST(FSys, UnreportedEntryTypesAreAskedWithoutFollowingLinks)
{
    CTempFolder dir;
    Write_Text(dir / "plain", "x");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    std::filesystem::create_symlink(dir / "folder", dir / "dirlink");
    mkfifo((dir / "fifo").c_str(), 0600);
    DIR* handle = opendir(dir.Path().c_str());
    ASSERT_NE(handle, nullptr);
    struct Case
    {
        const char* name;
        unsigned char reported;
        unsigned char type;
    };
    // An unreported type is asked for without following links, so links, FIFOs and missing names
    // answer DT_UNKNOWN; a reported DT_LNK also becomes DT_UNKNOWN, and a reported DT_REG or
    // DT_DIR is kept.
    const Case cases[] = {
        {"plain", DT_UNKNOWN, DT_REG},   {"folder", DT_UNKNOWN, DT_DIR},  {"link", DT_UNKNOWN, DT_UNKNOWN},
        {"dirlink", DT_UNKNOWN, DT_UNKNOWN}, {"fifo", DT_UNKNOWN, DT_UNKNOWN}, {"none", DT_UNKNOWN, DT_UNKNOWN},
        {"link", DT_LNK, DT_UNKNOWN},    {"plain", DT_REG, DT_REG},       {"folder", DT_DIR, DT_DIR},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(CFSYS::Entry_Type(dirfd(handle), c.name, c.reported), c.type) << c.name;
    }
    closedir(handle);
}
