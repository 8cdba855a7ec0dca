# Batch read of cached words from request bytes to reply bytes, in process
# against the simulated PLC, with the simulated PLC's share measured apart;
# and the connect-id cache's memory per name at 100,000 names.
if(TARGET rykovvarsvc_core AND TARGET KOVp_dll)
  rykovvar_add_benchmark(NAME multiread_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/multiread.cpp
                         LIBS rykovvarsvc_core KOVp_dll Qt6::Core)
endif()
