quenza_fuzz(sctp ${CMAKE_CURRENT_SOURCE_DIR}/sctp.cpp quenza_rtc)
