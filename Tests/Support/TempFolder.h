// A fresh folder under /tmp, removed with everything in it when the object ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class CTempFolder
{
public:
    CTempFolder()
    {
        char name[] = "/tmp/zelmar_test_XXXXXX";
        m_sPath = mkdtemp(name) ? name : "";
    }
    ~CTempFolder()
    {
        std::error_code ignored;
        if (!m_sPath.empty())
        {
            std::filesystem::remove_all(m_sPath, ignored);
        }
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::string& Path() const { return m_sPath; }
    std::string operator/(const std::string& name) const { return m_sPath + "/" + name; }

private:
    std::string m_sPath;
};
