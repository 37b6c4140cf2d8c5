# K3 network transport: packets, packet pool, UDP socket, the network sink and its protocol engine.
set(K3_PRIVATE_INCLUDE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)

zelmar_add_gtest(NetworkPacketsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkPacketsTest.cpp LIBS K3 LABELS K3)
target_include_directories(NetworkPacketsTest PRIVATE ${K3_PRIVATE_INCLUDE})

zelmar_add_gtest(NetworkServerEndTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkServerEndTest.cpp
                 LIBS K3ServerEnd LABELS K3)

zelmar_add_gtest(PacketsPoolTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketsPoolTest.cpp LIBS K3ServerEnd LABELS K3)

zelmar_add_gtest(NetworkSinkTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkSinkTest.cpp LIBS K3ServerEnd LABELS K3)

# libFuzzer target for the reading of server answers; clang only.
if(ZELMAR_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(K3_SOURCES_DIR ${K3_SOURCE_ROOT}/NetworkSink)
    add_executable(NetworkAnswerFuzz ${CMAKE_CURRENT_LIST_DIR}/NetworkAnswerFuzz.cpp ${K3_SOURCES_DIR}/NetAnswer.cpp
                   ${K3_SOURCES_DIR}/TPacket.cpp)
    target_include_directories(NetworkAnswerFuzz PRIVATE ${K3_INTERNAL_INCLUDE_DIRS})
    target_compile_options(NetworkAnswerFuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(NetworkAnswerFuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()

zelmar_add_gtest(NetworkTraceTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetworkTraceTest.cpp LIBS K3ServerEnd LABELS K3)
