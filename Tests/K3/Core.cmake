# Tests of the K3 client core, the crash-signal handler and the shared K3 objects.
zelmar_add_gtest(K3CrashHandlerTests SOURCES CrashHandlerTests.cpp LIBS ZelmarShared LABELS K3)
zelmar_add_gtest(K3ClientTests SOURCES OptionsTests.cpp ClientTests.cpp SharedObjectsTests.cpp
                 LIBS K3Fakes LABELS K3)

# A program started with real arguments, for the command-line precedence.
add_executable(K3CommandLineChild CommandLineChild.cpp)
target_link_libraries(K3CommandLineChild PRIVATE K3)
zelmar_add_gtest(K3CounterClockTest SOURCES CounterClockTest.cpp LIBS K3 LABELS K3)
zelmar_add_gtest(K3CommandLineTests SOURCES CommandLineTests.cpp LABELS K3)
target_compile_definitions(K3CommandLineTests PRIVATE K3_COMMAND_LINE_CHILD="$<TARGET_FILE:K3CommandLineChild>")
add_dependencies(K3CommandLineTests K3CommandLineChild)

# A shared module with its own copy of the library, for the exports and the cross-copy sharing. The whole archive
# goes in, as it must for every deliverable: each one exports all the K3 entry points, used by itself or not.
add_library(K3ExportModule MODULE ExportModule.cpp)
target_link_libraries(K3ExportModule PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,K3>")
zelmar_add_gtest(K3ExportsTests SOURCES ExportsTests.cpp LIBS K3 LABELS K3)
target_compile_definitions(K3ExportsTests PRIVATE K3_EXPORT_MODULE="$<TARGET_FILE:K3ExportModule>")
add_dependencies(K3ExportsTests K3ExportModule)

# Fuzz target of the option strings and option values (fuzz build only).
zelmar_add_fuzzer(K3OptionsFuzz SOURCES OptionsFuzz.cpp LIBS K3
                  INCLUDES ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources SEEDS FuzzSeeds/Options
                  DICT Options.dict)
