// What the main-window tests share: a real core over the fixture plug-ins found beside the test program, built from
// a configuration file in a temporary folder, helpers that edit or read the window's configuration element, and a
// fixture with the main window over such a core.
#pragma once

#include <QStringList>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Engine/Zelmar.h"
#include "Support/TempFolder.h"
#include "dezovez.h"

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

// A test of the main window over a real core made from the built-in template, started with no files. The window's
// tick is stopped, so that a test runs the tree's updates when it means to; the window closes before its core goes.
class CWindowTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The stream rows of the window's tree, in the tree's order.
    std::vector<QTreeWidgetItemStream*> Stream_Rows() const;

    QStringList m_cStart;
    std::unique_ptr<CTestCore> m_pCore;
    std::unique_ptr<DEzovez> m_pWindow;
};
