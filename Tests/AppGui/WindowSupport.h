// What the main-window tests share: a real core over the fixture plug-ins found beside the test program, built from
// a configuration file in a temporary folder, and helpers that edit or read the window's configuration element.
#pragma once

#include <functional>
#include <string>

#include "Engine/Zelmar.h"
#include "Support/TempFolder.h"

class CTestCore
{
public:
    // Made from the built-in template when text is empty, else from text.
    explicit CTestCore(const std::string& text = "", const std::function<void(Tz::IBNode*)>& editElement = {});
    ~CTestCore();
    CTestCore(const CTestCore&) = delete;
    CTestCore& operator=(const CTestCore&) = delete;

    CZelmar* Core() const { return m_pCore; }
    const std::string& Path() const { return m_sPath; }
    // The window's configuration element, one reference.
    Tz::IBNode* Element();
    // An attribute of the first child of that name of the window's element; "<none>" when missing.
    std::string Attribute(const char* child, const char* name);

private:
    CTempFolder m_cTemp;
    std::string m_sPath;
    CZelmar* m_pCore = nullptr;
};
