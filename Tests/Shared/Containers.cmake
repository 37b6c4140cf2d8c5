# Tests of the shared foundation headers.
zelmar_add_gtest(SharedLockEventTests SOURCES LockEventTests.cpp LIBS ZelmarShared LABELS Shared)

# A separately built library with its own copy of the list code, loaded by the list tests.
add_library(SharedListPeer SHARED ListPeer.cpp)
target_link_libraries(SharedListPeer PRIVATE ZelmarShared)

zelmar_add_gtest(SharedListTests
    SOURCES ListTests.cpp ListDifferentialTests.cpp ListCrossBinaryTests.cpp
    LIBS ZelmarShared
    LABELS Shared)
add_dependencies(SharedListTests SharedListPeer)
target_compile_definitions(SharedListTests PRIVATE ZELMAR_LISTPEER_PATH="$<TARGET_FILE:SharedListPeer>")

zelmar_add_gtest(SharedRBTreeTests SOURCES RBTreeTests.cpp LIBS ZelmarShared LABELS Shared)

# The socket reports through the journal header; its tests join as soon as that header is in the tree.
if(EXISTS ${PROJECT_SOURCE_DIR}/Sources/Shared/Journal.h)
    zelmar_add_gtest(SharedUdpSocketTests SOURCES UdpSocketTests.cpp LIBS ZelmarShared LABELS Shared)
endif()
