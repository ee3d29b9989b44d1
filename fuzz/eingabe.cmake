quenza_fuzz(eingabe ${CMAKE_CURRENT_SOURCE_DIR}/eingabe.cpp quenza_sitzung quenza_rtc_fake quenza_werkstatt)
