# The browsing job in process against the simulated PLC: 1,000 blocks with 100
# members each, its time and the heap it needs beyond its document.
if(TARGET rykovvarsvc_core AND TARGET KOVp_dll)
  rykovvar_add_benchmark(NAME browsing_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/browsing.cpp
                         LIBS rykovvarsvc_core KOVp_dll Qt6::Core)
endif()
