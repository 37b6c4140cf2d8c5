// Captures what the process writes to file descriptor 1 while an object of this class lives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

class CCaptureStdout
{
public:
    CCaptureStdout()
    {
        fflush(stdout);
        char name[] = "/tmp/zelmar_stdout_XXXXXX";
        m_iFile = mkstemp(name);
        unlink(name);
        m_iSaved = dup(1);
        dup2(m_iFile, 1);
    }

    ~CCaptureStdout() { Finish(); }

    CCaptureStdout(const CCaptureStdout&) = delete;
    CCaptureStdout& operator=(const CCaptureStdout&) = delete;

    // Restores fd 1 and answers everything written since construction.
    std::string Finish()
    {
        if (m_iSaved != -1)
        {
            fflush(stdout);
            dup2(m_iSaved, 1);
            close(m_iSaved);
            m_iSaved = -1;
            lseek(m_iFile, 0, SEEK_SET);
            char chunk[4096];
            ssize_t got = 0;
            while ((got = read(m_iFile, chunk, sizeof chunk)) > 0)
            {
                m_sText.append(chunk, static_cast<size_t>(got));
            }
            close(m_iFile);
        }
        return m_sText;
    }

private:
    int m_iFile = -1;
    int m_iSaved = -1;
    std::string m_sText;
};
