quenza_fuzz(werkstatt ${CMAKE_CURRENT_SOURCE_DIR}/werkstatt.cpp quenza_werkstatt)
