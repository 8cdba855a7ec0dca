# Data-change subscriptions over IIOP: the start of 1,000 items against one
# read, item changes per second to one client, the service's CPU share with
# 10,000 items, 50 clients that must each see every change, and the service's
# CPU share with 1,000 or 9,000 idle subscriptions beside a new client's rate.
if(TARGET rykovvarservice AND TARGET rykovvarclientlib)
  rykovvar_add_benchmark(NAME subscribe_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/subscribe.cpp
                         LIBS rykovvarclientlib rykovvarinterface rykovvar::ace rykovvar::omniorb Qt6::Core)
  target_compile_definitions(subscribe_bench PRIVATE RYKOVVAR_MODULE_PATH="$<TARGET_FILE:rykovvarservice>")
  add_dependencies(subscribe_bench rykovvarservice)
endif()
