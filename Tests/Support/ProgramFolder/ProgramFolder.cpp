// Temporary program folders and runs of the host program in them.
#include "ProgramFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Splits on newlines, and getline drops each newline. Empty text gives no lines, and a trailing
// newline adds no empty last line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

// A file that cannot be opened reads as an empty string, so a run that wrote no journal gives no
// journal lines.
std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
} // namespace

// The folder holds "bin" (the program and its plug-ins), "work" (the default working folder) and
// the configuration file. A minimal configuration is written at once, so Run works before any
// Write_Config.
CProgramFolder::CProgramFolder(const std::string& program, const std::string& name)
{
    m_bin = m_temp / "bin";
    m_work = m_temp / "work";
    m_config = m_temp / "Zelmar.xml";
    fs::create_directory(m_bin);
    fs::create_directory(m_work);
    chmod(m_temp.Path().c_str(), 0755);
    chmod(m_bin.c_str(), 0755);
    chmod(m_work.c_str(), 0755);
    // A plain copy: the core must find this folder, not the build folder, through /proc/self/exe.
    m_program = m_bin + "/" + (name.empty() ? fs::path(program).filename().string() : name);
    // copy_file without options throws when the program is missing or the name is already taken.
    fs::copy_file(program, m_program);
    chmod(m_program.c_str(), 0755);
    Write_Config("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root Version=\"19\">\n    <Core/>\n</Root>\n");
}

void CProgramFolder::Write_Config(const std::string& text)
{
    std::ofstream config(m_config, std::ios::trunc);
    config << text;
}

// Tries the ".so" suffix first, then ".SO". When neither exists it still returns the ".so" path,
// so the copy in Add throws on it.
std::string CProgramFolder::Built(const std::string& fixture)
{
    const std::string folder = ENGINE_FIXTURE_DIR;
    for (const char* suffix : {".so", ".SO"}) {
        const std::string path = folder + "/lib" + fixture + suffix;
        if (fs::exists(path)) {
            return path;
        }
    }
    return folder + "/lib" + fixture + ".so";
}

// The support library is copied into each target folder only once, tracked in m_supported. Later
// calls for that folder copy only the fixture. The fixture copy overwrites, so adding under an
// existing name replaces that file.
std::string CProgramFolder::Add(const std::string& fixture, const std::string& folder, const std::string& as)
{
    const std::string target = folder.empty() ? m_bin : folder;
    fs::create_directories(target);
    bool supported = false;
    for (const std::string& done : m_supported) {
        supported = supported || done == target;
    }
    if (!supported) {
        fs::copy_file(Built("EngineFixtureSupport"), target + "/libEngineFixtureSupport.so");
        chmod((target + "/libEngineFixtureSupport.so").c_str(), 0644);
        m_supported.push_back(target);
    }
    const std::string source = Built(fixture);
    const std::string path = target + "/" + (as.empty() ? fs::path(source).filename().string() : as);
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), 0644);
    return path;
}

CProgramFolder::stRun CProgramFolder::Run(const std::vector<std::string>& commands, const tEnvironment& env,
                                          const std::string& cwd, int mode, const std::string& config)
{
    // For Run({"load"}) the child's argument list becomes the program, this folder's configuration
    // path, "0", "load".
    std::vector<std::string> arguments = {config.empty() ? m_config : config, std::to_string(mode)};
    arguments.insert(arguments.end(), commands.begin(), commands.end());
    return Execute(arguments, env, cwd);
}

CProgramFolder::stRun CProgramFolder::Execute(const std::vector<std::string>& given, const tEnvironment& env,
                                              const std::string& cwd)
{
    const std::string journal = m_temp / "journal.txt";
    // The old journal is removed first, so a run that writes none reads as empty rather than
    // showing the previous run's lines.
    unlink(journal.c_str());
    const std::string output = m_temp / "output.txt";

    std::vector<std::string> arguments = {m_program};
    arguments.insert(arguments.end(), given.begin(), given.end());
    std::vector<std::string> environment;
    // A program given a home of its own finds its settings and data folders in it, not in the test's home.
    bool home = false;
    for (const auto& given : env) {
        home = home || given.first == "HOME";
    }
    // Inherited variables are dropped when the caller gives the same name, when they are XDG
    // folder variables and HOME is given, or when they start with ZELMAR_FIXTURE_. The journal
    // path and then the caller's variables come after the inherited ones.
    for (char** variable = environ; *variable; ++variable) {
        // A variable the caller gives replaces the inherited one: the first of two equal names would win.
        bool replaced = false;
        for (const auto& given : env) {
            const std::string prefix = given.first + "=";
            replaced = replaced || strncmp(*variable, prefix.c_str(), prefix.size()) == 0;
        }
        for (const char* folder : {"XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_STATE_HOME="}) {
            replaced = replaced || (home && strncmp(*variable, folder, strlen(folder)) == 0);
        }
        if (!replaced && strncmp(*variable, "ZELMAR_FIXTURE_", strlen("ZELMAR_FIXTURE_")) != 0) {
            environment.push_back(*variable);
        }
    }
    environment.push_back("ZELMAR_FIXTURE_JOURNAL=" + journal);
    for (const auto& variable : env) {
        environment.push_back(variable.first + "=" + variable.second);
    }
    // The pointers point into the strings of arguments and environment, which must stay unchanged
    // until the child has called execve.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const std::string folder = cwd.empty() ? m_work : cwd;

    stRun run;
    const pid_t child = fork();
    // The child points its standard output at the output file and changes to the working folder.
    // It exits with 126 when that setup fails and with 127 when execve returns. Standard error
    // stays the test's own.
    if (child == 0) {
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    // The wait is repeated while a signal interrupts it, so the status always comes from the
    // child's end.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports 128 plus the signal number: SIGSEGV (11) gives 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (const std::string& line : Lines(Read_File(output))) {
        (line.rfind("ERROR: ", 0) == 0 ? run.errors : run.output).push_back(line);
    }
    run.journal = Lines(Read_File(journal));
    return run;
}

// Compares only the first text.size() characters, so an empty text matches the first line. Returns
// -1 when there are no lines or no match.
int Line_Of(const std::vector<std::string>& lines, const std::string& text)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, text.size(), text) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<std::string> Lines_With(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.compare(0, text.size(), text) == 0) {
            found.push_back(line);
        }
    }
    return found;
}
