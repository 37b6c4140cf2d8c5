# The client's channel slots: channels made and released by the thousand beside living ones, on the file sink and on
# the server end (answering, or dropping the connection now and then), and releases beside threads making channels.
zelmar_add_gtest(ChannelSlotsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChannelSlotsTest.cpp
                 LIBS K3ServerEnd K3FileReader LABELS K3)
# What a stream costs: a chain of streams on one slot goes out in a pass or two and the stream table shrinks back;
# threads making channels flat out on two busy cores keep every call, on the file sink and the server end.
zelmar_add_gtest(StreamCostTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamCostTest.cpp
                 LIBS K3ServerEnd K3FileReader LABELS K3)
