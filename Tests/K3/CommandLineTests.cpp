// The process's own "/K3." arguments override the program's option string: checked in a child program started with
// real arguments, since the library reads them from /proc/self/cmdline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

std::string Run_Child(const std::vector<std::string>& arguments)
{
    int output[2];
    EXPECT_EQ(0, pipe(output));
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        std::vector<char*> argv;
        std::string        program = K3_COMMAND_LINE_CHILD;
        argv.push_back(&program[0]);
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies)
        {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(output[1]);
    std::string text;
    char        buffer[512];
    ssize_t     size = 0;
    while ((size = read(output[0], buffer, sizeof(buffer))) > 0)
    {
        text.append(buffer, static_cast<size_t>(size));
    }
    close(output[0]);
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

} // namespace

TEST(K3CommandLine, ProcessArgumentsOverrideTheProgramsOptions)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char*              expected;
    };
    const Case cases[] = {
        // The string alone makes the binary file sink, its files in a folder of the working folder.
        {{}, "type=1|/K3.Name=FromString|/K3.Dir=K3 command line|/K3.Port=1|plain(none)\n"},
        {{"/K3.Sink=Null"}, "type=3|/K3.Name=FromString|/K3.Dir=K3 command line|/K3.Port=1|plain(none)\n"},
        // Each process argument is taken whole, blanks and quotes included; the first match wins.
        {{"/K3.Sink=null", "/K3.Name=From \"Cmd\" Line", "/K3.Name=Second", "plain text"},
         "type=3|/K3.Name=From \"Cmd\" Line|/K3.Dir=K3 command line|/K3.Port=1|plain text\n"},
        {{"/K3.Port=9", "/K3.Sink=Null", "/K3.Dir="}, "type=3|/K3.Name=FromString|/K3.Dir=|/K3.Port=9|plain(none)\n"},
        {{"/K3.Sink=Null", "/K3.On=0"}, "null\n"},
        // Option names are case-sensitive: this is no option at all.
        {{"/k3.sink=Null"}, "type=1|/K3.Name=FromString|/K3.Dir=K3 command line|/K3.Port=1|plain(none)\n"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, Run_Child(c.arguments));
    }
}

TEST(K3CommandLine, AnArgumentCutByTheReadLimitIsDroppedNotUsedInPart)
{
    // The library reads 4096 bytes: the program path, a filler argument, then the argument under test.
    constexpr size_t LIMIT = 4096;
    const std::string program = K3_COMMAND_LINE_CHILD;
    const std::string fromString = "|/K3.Name=FromString|/K3.Dir=K3 command line|/K3.Port=1|plain(none)\n";
    struct Case
    {
        const char* what;
        std::string last;   // the argument that meets the limit
        size_t      kept;   // how many of its bytes, terminator included, lie within the limit
        std::string expected;
    };
    const Case cases[] = {
        // Cut to "/K3.Sink=Nu", it would choose the text sink; dropped, the program's file sink stays.
        {"cut inside the value", "/K3.Sink=Null", 11, "type=1" + fromString},
        {"only the terminator cut", "/K3.Sink=Null", 13, "type=1" + fromString},
        {"whole with its terminator", "/K3.Sink=Null", 14, "type=3" + fromString},
        {"cut name option", "/K3.Name=FromTheCommandLine", 20, "type=1" + fromString},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const size_t before = program.size() + 1 + 1;  // the path and the filler's terminators
        ASSERT_LT(before + c.kept, LIMIT);
        const std::string filler(LIMIT - before - c.kept, 'x');
        // An argument past the limit is never seen, whatever it says.
        EXPECT_EQ(c.expected, Run_Child({filler, c.last, "/K3.On=0"}));
    }
}
