# The server core with real fixture plug-ins: in-process tests of the subscription and the wrappers, and end-to-end
# runs of a host program copied into temporary program folders. The fixtures (Tests/Support/EnginePlugins) are
# built into the folder named here.
add_executable(EngineHost EngineHost.cpp)
target_link_libraries(EngineHost PRIVATE ZelmarEngine Threads::Threads)

zelmar_add_gtest(EngineCoreTest
    SOURCES StreamsTest.cpp WrappersTest.cpp ZelmarTest.cpp CoreTest.cpp
    LIBS ZelmarEngine EngineFixtureSupport ZelmarProgramFolder
    LABELS Engine)
target_compile_definitions(EngineCoreTest PRIVATE ENGINE_HOST="$<TARGET_FILE:EngineHost>"
                                                  ENGINE_FIXTURE_DIR="${CMAKE_BINARY_DIR}/EnginePlugins")
add_dependencies(EngineCoreTest EngineHost EngineFixtures)
