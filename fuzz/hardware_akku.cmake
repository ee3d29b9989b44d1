quenza_fuzz(hardware_akku ${CMAKE_CURRENT_SOURCE_DIR}/hardware_akku.cpp quenza_hardware)
