# Small helpers shared by every CMakeLists of the tree.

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

# zelmar_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [ENV <VAR=value...>])
# Builds one GoogleTest program and registers every test in it with CTest.
function(zelmar_add_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
    set(props "")
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_ENV)
        list(APPEND props ENVIRONMENT "${ARG_ENV}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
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

# zelmar_add_plugin(<name> SOURCES <files...> [LIBS <targets...>])
# Builds one plug-in module "lib<name>.so" into the plug-in folder. Symbols are hidden by default: only what the
# sources mark with TZ_PLUGIN_EXPORT (and the K3 entry points, when the K3 archive is linked whole) is exported.
function(zelmar_add_plugin name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} MODULE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
    # Clang leaves the sanitizer runtimes to the program that loads a module, so there they stay undefined.
    if(NOT (ZELMAR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${ZELMAR_PLUGIN_DIR})
endfunction()
