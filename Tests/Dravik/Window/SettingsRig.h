// A viewer window over fake stream objects whose plug-in element lives in a real configuration document, so that
// tests see exactly what the window stores and what it reads back from a later window of the same stream.
#pragma once

#include "StorageReader.h"
#include "TelemetryReader.h"

#include "Interfaces/TzBNode.h"
#include "Property.h"
#include "Support/ConfigNodes.h"
#include "Support/WaitFor.h"
#include "dravik.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// Each window gets a stream of its own (as a reopened stream is), described by the rig's names and counters.
struct sSettingsRig
{
    std::unique_ptr<CFakeTelemetryReader> telemetry;
    std::unique_ptr<CFakeStorageReader>   reader;
    IBDoc*                                doc = nullptr;
    Tz::IBNode*                           plugin = nullptr;
    CProperty*                            properties = nullptr;
    CDravik*                              window = nullptr;
    std::string                           process;
    std::string                           stream;
    std::map<uint16_t, std::string>       counters;
    int32_t                               queryFailure = 0;
    // The host window's native id handed to the windows opened from now on.
    void*                                 host = nullptr;

    explicit sSettingsRig(const char* processName = "process", const char* streamName = "stream")
        : process(processName)
        , stream(streamName)
    {
        doc = IBDoc_Create();
        EXPECT_NE(nullptr, doc);
        EXPECT_EQ(0, doc->AddChildEmpty("Element", &plugin));
        CProperty::Create(nullptr, CProperty::eGroup, "Dravik", properties);
    }
    ~sSettingsRig()
    {
        Drop();
        if (plugin)
        {
            plugin->Release();
        }
        if (doc)
        {
            doc->Release();
        }
        properties->Release();
    }

    // The names of the streams opened from now on.
    void Describe(const char* processName, const char* streamName)
    {
        process = processName;
        stream = streamName;
    }

    void Counter(uint16_t id, const std::string& name) { counters[id] = name; }

    // Destroys the window (which saves when it was never closed), then its stream.
    void Drop()
    {
        delete window;
        window = nullptr;
        reader.reset();
        telemetry.reset();
    }

    // A window on a fresh stream of the rig's names and counters; the earlier window goes first.
    CDravik* Open()
    {
        Drop();
        telemetry = std::make_unique<CFakeTelemetryReader>();
        reader = std::make_unique<CFakeStorageReader>(telemetry.get());
        reader->Describe("host", process.c_str(), 42, Tz::TICKS_1601_TO_1970, stream.c_str(),
                         Tz::TICKS_1601_TO_1970, 0);
        reader->Set_Failure(CFakeStorageReader::eQuery_Interface, queryFailure);
        for (const auto& entry : counters)
        {
            CFakeTelemetryReader::sCounter counter;
            counter.name = entry.second;
            counter.rangeMin = 0;
            counter.rangeMax = 100;
            counter.alarmMin = -1;
            counter.alarmMax = 1000;
            telemetry->Describe_Counter(entry.first, counter);
        }
        telemetry->Release_Counters();
        window = new CDravik(host, plugin, reader.get(), nullptr, properties, nullptr);
        return window;
    }

    // Shows the window and waits until the stream's counter of that id is in its tree.
    CCounterItem* Show_And_Wait(uint16_t id)
    {
        window->Show();
        CCounterItem* item = nullptr;
        Wait_For(
            [&]() {
                QApplication::processEvents();
                item = window->Get_Model()->GetItemById(id);
                return item != nullptr;
            },
            30000);
        return item;
    }

    Tz::IBNode* Session() { return Test_Child(plugin, "Session"); }
};
