# Trace descriptions, argument encoding and the argument formatter.
set(K3_PRIVATE_INCLUDE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)

zelmar_add_gtest(K3FormatTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormatTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/FormatBoundsTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/TraceDescTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/FormatTestSupport.cpp
    LIBS K3
    LABELS K3)
target_include_directories(K3FormatTest PRIVATE ${K3_PRIVATE_INCLUDE})

if(ZELMAR_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The formatter's own sources are compiled in so the fuzzer sees their coverage.
    add_executable(K3FormatterFuzz ${CMAKE_CURRENT_LIST_DIR}/FormatterFuzz.cpp
                                   ${K3_SOURCE_ROOT}/TextSink/Formatter.cpp
                                   ${K3_SOURCE_ROOT}/Channels/Format_Parser.cpp)
    target_include_directories(K3FormatterFuzz PRIVATE ${K3_INTERNAL_INCLUDE_DIRS}
                                                       ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Include)
    target_compile_options(K3FormatterFuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(K3FormatterFuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(K3FormatterFuzz PRIVATE ZelmarShared)
endif()
