// Arbitrary bytes as a script file and as hand-typed samples: the file decoding either gives a text that saves back
// to the same bytes or refuses it, the highlighter colours any text without running away, and the samples reader
// reads any text.
#include "LuaHighlighter.h"
#include "ScriptFile.h"
#include "VScriptIde.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The font configuration library keeps caches it made on first use for the whole process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libqoffscreen.so\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication* s_pApplication = new QGuiApplication(*argc, *argv);
    (void)s_pApplication;
    // Fonts are looked up once here, not during the first input.
    QTextDocument document;
    document.setPlainText(QStringLiteral("x = 1"));
    document.size();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QColor COLOURS[CLuaHighlighter::eColours] = {Qt::red, Qt::green, Qt::blue, Qt::cyan, Qt::gray};
    const QByteArray    bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));

    QString text;
    if (CScriptFile::Decode(bytes, text))
    {
        // What a save writes holds the mark and then exactly the text's bytes.
        const QByteArray saved = CScriptFile::Encode(text);
        const QByteArray body = bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
        if (!text.contains(QLatin1Char('\t')) && saved.mid(3) != body)
        {
            __builtin_trap();
        }
    }
    else
    {
        text = QString::fromLatin1(bytes);
    }

    QTextDocument   document;
    CLuaHighlighter highlighter(COLOURS, &document);
    document.setPlainText(text);

    int        parts = 0;
    const auto samples = CScriptIde::Parse_Samples(QString::fromLatin1(bytes), parts);
    if (samples.size() > parts)
    {
        __builtin_trap();
    }
    return 0;
}
