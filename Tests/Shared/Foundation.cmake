# Strings, clocks, files, process information, journal and shared memory of the foundation.
zelmar_add_gtest(TextTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextTest.cpp LIBS ZelmarShared LABELS Shared)
zelmar_add_gtest(FileTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileTest.cpp LIBS ZelmarShared LABELS Shared)
zelmar_add_gtest(ProcTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcTest.cpp LIBS ZelmarShared LABELS Shared)
zelmar_add_gtest(JournalTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/JournalTest.cpp LIBS ZelmarShared LABELS Shared)
zelmar_add_gtest(SharedMemoryTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/SharedMemoryTest.cpp LIBS ZelmarShared
                 LABELS Shared)
zelmar_add_gtest(ThreadInfoTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadInfoTest.cpp LIBS ZelmarShared
                 LABELS Shared)
