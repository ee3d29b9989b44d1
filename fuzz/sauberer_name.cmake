quenza_fuzz(sauberer_name ${CMAKE_CURRENT_SOURCE_DIR}/sauberer_name.cpp quenza_datei)
