// Captures what the process writes to file descriptor 1 (or another one, 2 for standard error) while an object of
// this class lives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

class CCaptureStdout
{
public:
    explicit CCaptureStdout(int fd = 1) : m_iFd(fd)
    {
        fflush(stdout);
        fflush(stderr);
        char name[] = "/tmp/zelmar_stdout_XXXXXX";
        m_iFile = mkstemp(name);
        unlink(name);
        m_iSaved = dup(m_iFd);
        dup2(m_iFile, m_iFd);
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
            fflush(stderr);
            dup2(m_iSaved, m_iFd);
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
    int m_iFd = 1;
    int m_iFile = -1;
    int m_iSaved = -1;
    std::string m_sText;
};
