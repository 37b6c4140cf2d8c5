// A temporary program folder for the core: a copy of a program (the core tests' host, or zelmar itself) with a chosen
// set of fixture plug-ins beside it, a configuration file and a separate working folder. Runs the program as a child
// with a fresh journal and answers its standard output and the journal's lines.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Support/TempFolder.h"

class CProgramFolder
{
public:
    // Copies program into the folder "bin", under name (default: its own file name).
    explicit CProgramFolder(const std::string& program, const std::string& name = "");

    const std::string& Bin() const { return m_bin; }
    const std::string& Program() const { return m_program; }
    const std::string& Work() const { return m_work; }
    const std::string& Config() const { return m_config; }
    std::string Root() const { return m_temp.Path(); }

    // Copies the fixture library "lib<name>.so" (its built file) into a folder, by default the program folder,
    // under its own name or another one. The support library the fixtures need is copied along the first time.
    std::string Add(const std::string& fixture, const std::string& folder = "", const std::string& as = "");
    static std::string Built(const std::string& fixture);
    // Replaces the configuration file's text.
    void Write_Config(const std::string& text);

    struct stRun
    {
        int status = -1;
        std::vector<std::string> output;     // standard output, line by line, without the scan's lines
        std::vector<std::string> errors;     // the scan's lines on standard output ("ERROR: ...")
        std::vector<std::string> journal;    // the fixtures' and the host's journal, line by line
    };

    using tEnvironment = std::vector<std::pair<std::string, std::string>>;
    // Runs the program with these arguments and the working folder `cwd` (default: Work()).
    stRun Execute(const std::vector<std::string>& arguments, const tEnvironment& env = {},
                  const std::string& cwd = "");
    // Runs the core tests' host: the configuration file, the mode, then the commands.
    stRun Run(const std::vector<std::string>& commands, const tEnvironment& env = {}, const std::string& cwd = "",
              int mode = 0, const std::string& config = "");

private:
    CTempFolder m_temp;
    std::string m_bin;
    std::string m_program;
    std::string m_work;
    std::string m_config;
    std::vector<std::string> m_supported;
};

// Position of the first journal line equal to or starting with text, or -1.
int Line_Of(const std::vector<std::string>& lines, const std::string& text);
// Every line that starts with text, in order.
std::vector<std::string> Lines_With(const std::vector<std::string>& lines, const std::string& text);
