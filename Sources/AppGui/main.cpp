// The entry of the zelmar program: chooses and prepares the configuration, prunes crash dumps, installs the crash
// handler, creates the core and the main window, runs the event loop and tears everything down in order.
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <string>

#include "Engine/XmlMerge.h"
#include "Remote.h"
#include "Engine/Zelmar.h"
#include "Shared/CrashHandler.h"
#include "Shared/FSys.h"
#include "Startup.h"
#include "dezovez.h"

namespace
{
// Test-only switch: every message box is written to standard output and closed as soon as it opens, and the main
// window closes itself once the event loop runs (unless the switch below names a file), so a test can run the real
// program to its end.
const char* const TEST_AUTOCLOSE = "ZELMAR_TEST_AUTOCLOSE";
// Test-only switch: the path of a file whose appearance closes the main window.
const char* const TEST_CLOSE_ON = "ZELMAR_TEST_CLOSE_ON";

// Read by the crash callback on whatever thread the fatal signal hits.
struct stCrashContext
{
    std::atomic<CZelmar*> core{nullptr};
};

void CrashHandler(uint32_t code, const char* text, void* context)
{
    auto* crash = static_cast<stCrashContext*>(context);
    CZelmar* core = crash ? crash->core.load() : nullptr;
    if (core) {
        core->BreakdownNotify(static_cast<eCrashCode>(code), text);
    }
}

bool Autoclose()
{
    return !qEnvironmentVariableIsEmpty(TEST_AUTOCLOSE);
}

// A critical box with Ok that deletes itself when closed, opened without blocking.
void Show_Box(QWidget* parent, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    if (Autoclose()) {
        QString line = text;
        line.replace("\n", "\\n");
        printf("BOX %s: %s\n", title.toUtf8().constData(), line.toUtf8().constData());
        fflush(stdout);
        QTimer::singleShot(0, box, &QMessageBox::accept);
    }
}

bool CheckConfiguration(const std::string& path, std::string& backup)
{
    return Prepare_Configuration(path.c_str(), backup);
}

const char* const CONFIG_TEXT = "Zelmar server can't find configuration file \"Zelmar.xml\" at:\n"
                                " * Command line argument\n * Zelmar folder * User folder";
const char* const LOADING_TEXT = "Zelmar server can't open/find configuration file located at:\n"
                                 " * \"<User folder>/Zelmar/Zelmar.xml\"\n * \"<Zelmar folder>/Zelmar.xml\"\n"
                                 "You should:\n * Reinstall Zelmar\n"
                                 " * Or copy manually base config file to one location above\n"
                                 " * Or launch zelmar with argument Zelmar /cfg:zelmar.xml";
const char* const PLUGINS_TEXT = "Zelmar server isn't capable to load plugins, please check working directory";
const char* const RESTART_TEXT = "Zelmar server process has been terminated by OS signal and restarted!\n"
                                 "Crash dump files are located in current application folder\n"
                                 "If you want to report about error - please include those dump files into your "
                                 "report!";
} // namespace

int main(int argc, char** argv)
{
    auto* application = new QApplication(argc, argv);

    const std::string folder = Startup::Program_Folder();
    const bool portable = Startup::Is_Portable(folder);
    Startup::stCommandLine line = Startup::Parse_Arguments(application->arguments().mid(1));

    // The single instance is decided before anything of the configuration or the dumps is touched, so that a
    // second start never changes the running instance's files.
    auto* server = new CRemoteServer();
    if (!server->Start(line.wait ? 5000 : 500)) {
        delete server;
        server = nullptr;
        if (Remote::Hand_Over(line.files, stderr) == Remote::eHandedOver) {
            delete application;
            return 2;
        }
    }

    const std::string home = Startup::Home_Folder();
    std::string config = line.config;
    std::string backup;
    if (config.empty() || !CFSYS::File_Exists(config.c_str())) {
        // A "/cfg:" file is never checked, rewritten or deleted here; only the default path is prepared.
        if (!portable) {
            Startup::Make_User_Folder(Startup::User_Folder(home));
        }
        config = Startup::Config_Path(folder, portable, home);
        if (!CheckConfiguration(config, backup)) {
            Show_Box(nullptr, "Zelmar configuration error", CONFIG_TEXT);
            application->exec();
            delete application;
            delete server;
            return 1;
        }
    }

    Startup::Prune_Dumps(Startup::Dump_Folder(folder, portable, home));

    const bool handler = ChInstall(nullptr, nullptr) != 0;
    stCrashContext crash;
    if (handler) {
        ChInstall(CrashHandler, &crash);
    }

    auto* core = new CZelmar(config.c_str(), CZelmar::eModeGui);
    crash.core = core;
    CZelmar::eError error = CZelmar::eErrorNone;
    if (!core->Get_Initialized(error)) {
        if (error == CZelmar::eErrorPlugins) {
            Show_Box(nullptr, "Zelmar plugin loading error", PLUGINS_TEXT);
        } else {
            Show_Box(nullptr, "Zelmar loading error", LOADING_TEXT);
        }
        application->exec();
        // The core unloads plug-in libraries that may hold Qt objects: it goes while the application exists.
        crash.core = nullptr;
        delete core;
        delete application;
        delete server;
        return 4;
    }

    auto* window = new DEzovez(core, line.files, server, portable ? 1 : 0, nullptr, Qt::WindowFlags());
    if (line.wait) {
        Show_Box(window, "Error", RESTART_TEXT);
    }
    if (!core->Get_Settings_Problems().empty()) {
        QString text = "Some settings of the plug-ins cannot be used; their defaults are used instead:";
        for (const std::string& problem : core->Get_Settings_Problems()) {
            text += "\n * " + QString::fromStdString(problem);
        }
        Show_Box(window, "Zelmar settings error", text);
    }
    if (!backup.empty()) {
        Show_Box(window, "Zelmar configuration error",
                 QString("The configuration file could not be used and was kept as:\n") +
                     QString::fromStdString(backup) + "\nA new one was made from the built-in template.");
    }
    window->show();
    // Test-only: the window closes once the named file exists, so a test can keep a running instance.
    const QString closeOn = qEnvironmentVariable(TEST_CLOSE_ON);
    if (Autoclose() && closeOn.isEmpty()) {
        QTimer::singleShot(0, window, &QWidget::close);
    } else if (!closeOn.isEmpty()) {
        auto* poll = new QTimer(window);
        QObject::connect(poll, &QTimer::timeout, window, [window, closeOn] {
            if (QFileInfo::exists(closeOn)) {
                window->close();
            }
        });
        poll->start(20);
    }
    const int result = application->exec();

    delete window;
    crash.core = nullptr;
    delete core;
    delete application;
    // Last: its receive thread stops and is joined here.
    delete server;
    return result;
}
