quenza_fuzz(dienst_antwort ${CMAKE_CURRENT_SOURCE_DIR}/dienst_antwort.cpp quenza_td)
