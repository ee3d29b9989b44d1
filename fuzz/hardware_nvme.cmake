quenza_fuzz(hardware_nvme ${CMAKE_CURRENT_SOURCE_DIR}/hardware_nvme.cpp quenza_hardware)
