// The rules every test of the suite runs under: CTest ends a test that hangs at a time-out of its own, and a test
// keeps what it writes in a home folder of its own, never in the user's.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace
{
const QString HOMES = QStringLiteral(TEST_HOMES) + '/';

// What a command writes on its standard output.
std::string Output_Of(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
    {
        return output;
    }
    char buffer[65536];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    {
        output.append(buffer, read);
    }
    EXPECT_EQ(0, pclose(pipe)) << command;
    return output;
}

QJsonValue Property(const QJsonObject& test, const QString& name)
{
    for (const QJsonValue& property : test.value("properties").toArray())
    {
        if (property.toObject().value("name").toString() == name)
        {
            return property.toObject().value("value");
        }
    }
    return QJsonValue(QJsonValue::Undefined);
}

// The value the environment list gives a variable, or a null string.
QString Variable(const QJsonArray& environment, const QString& name)
{
    QString value;
    for (const QJsonValue& entry : environment)
    {
        if (entry.toString().startsWith(name + '='))
        {
            value = entry.toString().mid(name.size() + 1);
        }
    }
    return value;
}

// A test's name without the prefix that a parameterised test's instantiation gives it ("Clients/" in
// "Clients/Suite.Test/1000").
QString Without_Instantiation(const QString& name)
{
    const int slash = name.indexOf('/');
    return slash >= 0 && slash < name.indexOf('.') ? name.mid(slash + 1) : name;
}

std::string Text(const QString& text)
{
    return text.toStdString();
}
} // namespace

// Every test CTest knows, however it was registered, ends at a time-out of its own and runs in a home of its own.
TEST(Suite, EveryTestHasATimeOutAndAHomeOfItsOwn)
{
    const std::string listing =
        Output_Of("cd '" BUILD_DIR "' && '" CTEST_COMMAND "' --show-only=json-v1 2>/dev/null");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(listing), &error);
    ASSERT_EQ(QJsonParseError::NoError, error.error) << Text(error.errorString());
    const QJsonArray tests = document.object().value("tests").toArray();
    ASSERT_FALSE(tests.isEmpty());
    std::set<QString> homes;
    for (const QJsonValue& value : tests)
    {
        const QJsonObject test = value.toObject();
        const std::string name = Text(test.value("name").toString());
        SCOPED_TRACE(name);
        // The name, and the home made from it, stay from one build to the next: a parameter GoogleTest prints as
        // the bytes of its structure shows the pointers in it.
        EXPECT_EQ(name.find("-byte object <"), std::string::npos) << "a parameter printed as its bytes";
        const QJsonValue timeout = Property(test, "TIMEOUT");
        EXPECT_TRUE(timeout.isDouble() && timeout.toDouble() > 0) << "no time-out";
        // The long tests are named by their suites, which a parameterised test's instantiation prefixes
        // ("Clients/ProviderEndToEndMany..."): it gets their time-out all the same.
        const QString suiteTest = Without_Instantiation(test.value("name").toString());
        if (suiteTest.startsWith("ProviderEndToEnd"))
        {
            EXPECT_EQ(LONG_TEST_TIMEOUT, timeout.toDouble()) << "a long test with the usual time-out";
        }
        // A thousand clients in one process need the cores to themselves.
        if (suiteTest.startsWith("ProviderEndToEndMany."))
        {
            EXPECT_TRUE(Property(test, "RUN_SERIAL").toBool()) << "runs beside other tests";
        }
        const QJsonArray environment = Property(test, "ENVIRONMENT").toArray();
        const QString home = Variable(environment, "HOME");
        EXPECT_TRUE(home.startsWith(HOMES) && home.size() > HOMES.size()) << "HOME=" << Text(home);
        EXPECT_TRUE(homes.insert(home).second) << "a home another test has: " << Text(home);
        const struct
        {
            const char* variable;
            const char* folder;
        } folders[] = {
            {"XDG_CONFIG_HOME", "/.config"},
            {"XDG_DATA_HOME", "/.local/share"},
            {"XDG_CACHE_HOME", "/.cache"},
            {"XDG_STATE_HOME", "/.local/state"},
        };
        for (const auto& folder : folders)
        {
            EXPECT_EQ(Text(home + folder.folder), Text(Variable(environment, folder.variable))) << folder.variable;
        }
    }
}

// What a test and the libraries under it write to the home folder (here Qt's settings, which its file dialogs
// write) goes to the test's own, never to the user's.
TEST(Suite, ATestWritesItsSettingsInItsOwnHome)
{
    const char* variable = getenv("HOME");
    ASSERT_NE(nullptr, variable);
    const QString home = QDir(QString::fromLocal8Bit(variable)).absolutePath();
    ASSERT_TRUE(home.startsWith(HOMES)) << Text(home);
    EXPECT_TRUE(QFileInfo(home).isDir());
    const passwd* user = getpwuid(getuid());
    if (user && user->pw_dir)
    {
        EXPECT_NE(QDir(QString::fromLocal8Bit(user->pw_dir)).absolutePath(), home);
    }
    EXPECT_EQ(home, QDir::homePath());
    for (auto location : {QStandardPaths::GenericConfigLocation, QStandardPaths::GenericDataLocation,
                          QStandardPaths::GenericCacheLocation})
    {
        EXPECT_TRUE(QStandardPaths::writableLocation(location).startsWith(home + '/'))
            << Text(QStandardPaths::writableLocation(location));
    }
    QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
    settings.setValue(QStringLiteral("SuiteTest/written"), true);
    settings.sync();
    EXPECT_EQ(QSettings::NoError, settings.status());
    EXPECT_TRUE(settings.fileName().startsWith(home + "/.config/")) << Text(settings.fileName());
    EXPECT_TRUE(QFileInfo::exists(settings.fileName()));
}
