# Cost of a trace call that the inline test turns away, against a plain call.
rykovvar_add_benchmark(NAME trace_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace.cpp LIBS rykovvarinterface)
