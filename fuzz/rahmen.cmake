quenza_fuzz(rahmen ${CMAKE_CURRENT_SOURCE_DIR}/rahmen.cpp quenza_datei)
