// What the script tool tests share: files in a temporary folder and a configuration element in a fresh document.
#pragma once

#include "Interfaces/TzBNode.h"
#include "Support/TempFolder.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Returns the file's whole contents, or the marker text "<unreadable>" when it cannot be opened,
// so a failed comparison shows a readable value instead of matching an empty file.
inline QByteArray Read_Bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Truncates and rewrites the file; a fatal assert here ends only this helper, so a caller that
// must stop after a failed write has to check for the fatal failure itself.
inline void Write_Bytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class CScriptsFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        // An empty path means the temporary folder could not be made.
        ASSERT_FALSE(m_cFolder.Path().empty());
        m_pDoc = IBDoc_Create();
        ASSERT_NE(m_pDoc, nullptr);
        ASSERT_EQ(m_pDoc->AddChildEmpty("Dravik", &m_pNode), 0);
    }
    void TearDown() override
    {
        // The node is released before the document that holds it.
        if (m_pNode)
        {
            m_pNode->Release();
        }
        if (m_pDoc)
        {
            m_pDoc->Release();
        }
    }

    QString Path(const char* name) const { return QString::fromStdString(m_cFolder / name); }

    CTempFolder  m_cFolder;
    IBDoc*       m_pDoc = nullptr;
    Tz::IBNode*  m_pNode = nullptr;
};
