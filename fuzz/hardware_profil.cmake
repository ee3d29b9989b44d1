quenza_fuzz(hardware_profil ${CMAKE_CURRENT_SOURCE_DIR}/hardware_profil.cpp quenza_hardware)
