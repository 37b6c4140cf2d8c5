# One live run of the viewer inside the main window, with the project's network provider, dispatcher and telemetry
# storage, in a program folder of its own; a child program sends the telemetry.
if(TARGET K3Network AND TARGET CoreDispatcher AND TARGET K3TelemetryStorage_Plugin AND TARGET Dravik
   AND TARGET ZelmarAppGui)
    add_executable(DravikTelemetryChild ${CMAKE_CURRENT_LIST_DIR}/Window/DravikTelemetryChild.cpp)
    target_link_libraries(DravikTelemetryChild PRIVATE K3 Threads::Threads)

    set(dravik_live_dir ${CMAKE_CURRENT_BINARY_DIR}/DravikLiveProgram)
    zelmar_add_gtest(DravikLiveTest
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/DravikLiveTest.cpp
                ${PROJECT_SOURCE_DIR}/Tests/AppGui/WindowSupport.cpp
        LIBS ZelmarAppGui ZelmarGuiTestMain Qt5::Test
        LABELS Dravik
        ENV QT_QPA_PLATFORM=offscreen)
    target_include_directories(DravikLiveTest PRIVATE ${PROJECT_SOURCE_DIR}/Tests/AppGui)
    target_compile_definitions(DravikLiveTest PRIVATE DRAVIK_CHILD="$<TARGET_FILE:DravikTelemetryChild>")
    set_target_properties(DravikLiveTest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dravik_live_dir})
    add_dependencies(DravikLiveTest DravikTelemetryChild)
    zelmar_copy_plugins(DravikLiveTest ${dravik_live_dir} K3Network CoreDispatcher K3TelemetryStorage_Plugin Dravik)
endif()
