# The synchronous road over IIOP against an echo of the same bytes: single
# read, batches of 1,000 to 100,000 words, 1 to 200 concurrent clients.
if(TARGET rykovvarservice AND TARGET rykovvarclientlib)
  rykovvar_add_benchmark(NAME sync_iiop_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_iiop.cpp
                         LIBS rykovvarclientlib rykovvarinterface rykovvar::ace rykovvar::omniorb Qt6::Core)
  target_compile_definitions(sync_iiop_bench PRIVATE
    RYKOVVAR_MODULE_PATH="$<TARGET_FILE:rykovvarservice>"
    RYKOVVAR_BENCH_SETTINGS="${CMAKE_CURRENT_LIST_DIR}/sync_iiop.ini")
  add_dependencies(sync_iiop_bench rykovvarservice)
endif()
