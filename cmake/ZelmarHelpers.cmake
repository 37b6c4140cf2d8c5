# Small helpers shared by every CMakeLists of the tree.
include(ZelmarTests)

# Adds every immediate sub-folder of the current source folder that holds a CMakeLists.txt,
# so a new subsystem plugs itself in without editing its parent.
function(zelmar_add_subdirectories)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# zelmar_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
function(zelmar_add_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# The program folder: zelmar and every plug-in library of the project land here, so that the core's scan of the
# program's folder finds the plug-ins (in the "Plugins" sub-folder) whatever build folder is used.
set(ZELMAR_PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
set(ZELMAR_PLUGIN_DIR ${ZELMAR_PROGRAM_DIR}/Plugins)

# zelmar_add_plugin(<name> SOURCES <files...> [LIBS <targets...>] EXPORTS <symbols...>)
# Builds one plug-in module "lib<name>.so" into the plug-in folder. Its dynamic symbols are the EXPORTS and nothing
# else: a version script keeps private what the libraries inside mark visible for programs that link them directly
# (the K3 entry points) and the standard library's template instances. Tests/Interfaces checks every module's
# exported list with nm.
function(zelmar_add_plugin name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;EXPORTS" ${ARGN})
    if(NOT ARG_EXPORTS)
        message(FATAL_ERROR "zelmar_add_plugin(${name}): EXPORTS names the module's entry points")
    endif()
    add_library(${name} MODULE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
    # Clang leaves the sanitizer runtimes to the program that loads a module, so there they stay undefined.
    if(NOT (ZELMAR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    list(JOIN ARG_EXPORTS ";\n        " globals)
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    file(CONFIGURE OUTPUT ${map} CONTENT "{\n    global:\n        ${globals};\n    local:\n        *;\n};\n" @ONLY)
    target_link_options(${name} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
    set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${ZELMAR_PLUGIN_DIR})
    set_property(GLOBAL APPEND PROPERTY ZELMAR_PLUGINS ${name})
    set_property(TARGET ${name} PROPERTY ZELMAR_EXPORTS "${ARG_EXPORTS}")
endfunction()

# zelmar_copy_fixtures(<target> <folder> <fixtures...>)
# After <target> is built, copies the named fixture plug-ins of Tests/Support/EnginePlugins into <folder>, with the
# support library they all link: they find it beside themselves ($ORIGIN), since a program that loads them need not
# have it loaded already (the linker drops a library a program calls nothing of).
function(zelmar_copy_fixtures target folder)
    add_dependencies(${target} EngineFixtures)
    foreach(file IN LISTS ARGN ITEMS EngineFixtureSupport)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/EnginePlugins/lib${file}.so
                    ${folder}/lib${file}.so)
    endforeach()
endfunction()

# zelmar_copy_plugins(<target> <folder> <plug-ins...>)
# After <target> is built, copies the named plug-in targets into <folder>/Plugins, where a core started from a program
# in <folder> finds them; <target> depends on them, so that a rebuilt plug-in is copied again.
function(zelmar_copy_plugins target folder)
    foreach(plugin IN LISTS ARGN)
        add_dependencies(${target} ${plugin})
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${plugin}>
                    ${folder}/Plugins/$<TARGET_FILE_NAME:${plugin}>)
    endforeach()
endfunction()

# zelmar_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <folders...>] SEEDS <folders...>
#                   [DICT <file>] [MAX_LEN <bytes>] [SECONDS <seconds>])
# Builds one libFuzzer target (only in the fuzz build: clang with -DZELMAR_FUZZ=ON; elsewhere it does nothing, so it
# is called unconditionally) and registers a bounded run of it with CTest under the label "fuzz". The harness
# defines LLVMFuzzerTestOneInput; the libraries it links are already compiled with coverage by the fuzz build, so
# list the code under test in LIBS rather than compiling its sources into the target.
#   INCLUDES extra include folders (a library's private headers); Tests/ is always one
#   SEEDS    folders of starting inputs, only read; new inputs go to <build folder>/<name>.corpus
#   DICT     a libFuzzer dictionary of the format's tokens (names, keywords), for formats that random bytes rarely hit
#   MAX_LEN  largest input the fuzzer makes, in bytes (default 4 MiB, so that deeply nested inputs are reached)
#   SECONDS  length of the CTest run (default ZELMAR_FUZZ_SECONDS)
# The run fails on the first crash, leak, time-out (30 s for one input) or sanitizer report. Its log names the input,
# kept as <build folder>/FuzzArtifacts/<name>-crash-<hash> (or -leak-, -timeout-, -oom-); what the code under test
# prints on standard output is dropped from it. Replay an input with "<target> <that file>".
# "ctest -L fuzz" in the fuzz build (scripts/fuzz.sh) runs every target; longer runs are started by hand with
# "<target> <corpus folder> <seed folders...>" and options such as -max_total_time=<seconds>.
# Example:
#   zelmar_add_fuzzer(MyParserFuzz SOURCES MyParserFuzz.cpp LIBS MyLibrary SEEDS FuzzSeeds/MyParser)
set(ZELMAR_FUZZ_SECONDS 10 CACHE STRING "Length of each fuzz target's CTest run in seconds")

function(zelmar_add_fuzzer name)
    if(NOT ZELMAR_FUZZ_ACTIVE)
        return()
    endif()
    cmake_parse_arguments(ARG "" "DICT;MAX_LEN;SECONDS" "SOURCES;LIBS;INCLUDES;SEEDS" ${ARGN})
    if(NOT ARG_SEEDS)
        message(FATAL_ERROR "zelmar_add_fuzzer(${name}): SEEDS is required")
    endif()
    if(NOT ARG_MAX_LEN)
        set(ARG_MAX_LEN 4194304)
    endif()
    if(NOT ARG_SECONDS)
        set(ARG_SECONDS ${ZELMAR_FUZZ_SECONDS})
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests ${ARG_INCLUDES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(ZelmarFuzzers ${name})

    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    set(artifacts ${CMAKE_BINARY_DIR}/FuzzArtifacts)
    file(MAKE_DIRECTORY ${corpus} ${artifacts})
    set(seeds "")
    foreach(folder IN LISTS ARG_SEEDS)
        if(NOT IS_ABSOLUTE ${folder})
            set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
        endif()
        list(APPEND seeds ${folder})
    endforeach()
    set(dictionary "")
    if(ARG_DICT)
        if(NOT IS_ABSOLUTE ${ARG_DICT})
            set(ARG_DICT ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT})
        endif()
        set(dictionary -dict=${ARG_DICT})
    endif()
    math(EXPR limit "${ARG_SECONDS} * 3 + 120")
    zelmar_add_test(NAME ${name}.Run
        COMMAND ${name} -max_total_time=${ARG_SECONDS} -max_len=${ARG_MAX_LEN} -timeout=30 -seed=1 ${dictionary}
                -print_final_stats=1 -close_fd_mask=1 -artifact_prefix=${artifacts}/${name}- ${corpus} ${seeds}
        PROPERTIES LABELS fuzz
        TIMEOUT ${limit})
endfunction()
