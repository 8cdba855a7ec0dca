# Batch read from request bytes to reply bytes, in process against the
# simulated PLC: cost per item of 1,000 and 100,000 cached variables.
if(TARGET rykovvarsvc_core AND TARGET KOVp_dll)
  rykovvar_add_benchmark(NAME multiread_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/multiread.cpp
                         LIBS rykovvarsvc_core KOVp_dll Qt6::Core)
endif()
