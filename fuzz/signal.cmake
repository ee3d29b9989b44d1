quenza_fuzz(signal ${CMAKE_CURRENT_SOURCE_DIR}/signal.cpp quenza_rtc quenza_code)
