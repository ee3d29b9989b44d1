quenza_fuzz(ziel ${CMAKE_CURRENT_SOURCE_DIR}/ziel.cpp quenza_ziel)
