quenza_fuzz(json ${CMAKE_CURRENT_SOURCE_DIR}/json.cpp quenza_basis)
