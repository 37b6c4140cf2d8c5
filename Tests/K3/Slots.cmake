# The client's channel slots: channels made and released by the thousand beside living ones, on the file sink and on
# the server end (answering, or dropping the connection now and then), and releases beside threads making channels.
zelmar_add_gtest(ChannelSlotsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChannelSlotsTest.cpp
                 LIBS K3ServerEnd K3FileReader LABELS K3)
