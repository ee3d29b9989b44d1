quenza_fuzz(steuer ${CMAKE_CURRENT_SOURCE_DIR}/steuer.cpp quenza_sitzung quenza_rtc_fake quenza_werkstatt)
