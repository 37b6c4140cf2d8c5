# Lists, tree, lock, multi-slot event and UDP socket of the foundation.
zelmar_add_gtest(SharedLockEventTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/LockEventTests.cpp LIBS ZelmarShared
                 LABELS Shared)

# A separately built library with its own copy of the list code, loaded by the list tests.
add_library(SharedListPeer SHARED ${CMAKE_CURRENT_LIST_DIR}/ListPeer.cpp)
target_link_libraries(SharedListPeer PRIVATE ZelmarShared)

zelmar_add_gtest(SharedListTests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ListTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ListDifferentialTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ListCrossBinaryTests.cpp
    LIBS ZelmarShared
    LABELS Shared)
add_dependencies(SharedListTests SharedListPeer)
target_compile_definitions(SharedListTests PRIVATE ZELMAR_LISTPEER_PATH="$<TARGET_FILE:SharedListPeer>")

# The tree, and the table of entries by 16-bit id.
zelmar_add_gtest(SharedRBTreeTests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RBTreeTests.cpp ${CMAKE_CURRENT_LIST_DIR}/IdTableTests.cpp
    LIBS ZelmarShared
    LABELS Shared)

zelmar_add_gtest(SharedUdpSocketTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/UdpSocketTests.cpp LIBS ZelmarShared
                 LABELS Shared)
