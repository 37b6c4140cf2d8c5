# K3 network transport: packets, packet pool, UDP socket, the network sink and its protocol engine.
set(K3_PRIVATE_INCLUDE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)

zelmar_add_gtest(NetworkPacketsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkPacketsTest.cpp LIBS K3 LABELS K3)
target_include_directories(NetworkPacketsTest PRIVATE ${K3_PRIVATE_INCLUDE})

zelmar_add_gtest(NetworkServerEndTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkServerEndTest.cpp
                 LIBS K3ServerEnd LABELS K3)

zelmar_add_gtest(PacketsPoolTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketsPoolTest.cpp LIBS K3ServerEnd LABELS K3)

zelmar_add_gtest(NetworkSinkTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkSinkTest.cpp LIBS K3ServerEnd LABELS K3)

# Fuzz targets (fuzz build only): the reading of server answers, and the channel commands they carry (also handed
# straight to a trace and a telemetry channel).
zelmar_add_fuzzer(NetworkAnswerFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkAnswerFuzz.cpp LIBS K3
                  INCLUDES ${K3_PRIVATE_INCLUDE} SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/NetworkAnswer)
zelmar_add_fuzzer(K3ChannelCommandFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChannelCommandFuzz.cpp LIBS K3
                  INCLUDES ${K3_PRIVATE_INCLUDE} SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/ChannelCommand)

zelmar_add_gtest(NetworkTraceTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkTraceTest.cpp LIBS K3ServerEnd LABELS K3)

# A program that logs through the network sink and ends at once: what it tells on its standard error at its exit.
add_executable(K3NetworkExitChild ${CMAKE_CURRENT_LIST_DIR}/NetworkExitChild.cpp)
target_link_libraries(K3NetworkExitChild PRIVATE K3 Threads::Threads)
target_compile_definitions(NetworkTraceTest PRIVATE K3_NETWORK_EXIT_CHILD="$<TARGET_FILE:K3NetworkExitChild>")
add_dependencies(NetworkTraceTest K3NetworkExitChild)

# The end of a program under a schedule of faults (the proxy between its clients and the server end, or a file sink
# whose disk fills), checked from outside; a few fixed seeds of the random schedules (K3_FAULT_SEEDS picks others).
zelmar_add_gtest(FaultScheduleTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/FaultScheduleTest.cpp
                 LIBS K3ServerEnd K3FileReader LABELS K3)
target_include_directories(FaultScheduleTest PRIVATE ${K3_PRIVATE_INCLUDE})

# A program whose sink's thread can never go on (a crash flush, a stalled disk) still ends within its exit time-out.
zelmar_add_gtest(StuckSinkThreadTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/StuckSinkThreadTest.cpp LIBS K3 LABELS K3)
target_include_directories(StuckSinkThreadTest PRIVATE ${K3_PRIVATE_INCLUDE})
