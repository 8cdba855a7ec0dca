# Idle subscriptions on the simulated PLC alone: the process's CPU share with
# 1,000 or 9,000 subscriptions whose values never change, and the notices per
# second of one subscription beside them whose value changes faster than its
# update rate.
if(TARGET KOVp_dll)
  rykovvar_add_benchmark(NAME plcidle_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plcidle.cpp LIBS KOVp_dll Qt6::Core)
endif()
