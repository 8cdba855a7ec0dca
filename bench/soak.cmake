# The client program of the soak test (scripts/soak): reads, writes,
# subscriptions and their stops in a loop, every answer checked.
if(TARGET rykovvarclientlib)
  add_executable(soak_client ${CMAKE_CURRENT_LIST_DIR}/soak_client.cpp)
  target_link_libraries(soak_client PRIVATE rykovvarclientlib rykovvarinterface rykovvar::omniorb Qt6::Core)
  rykovvar_warnings(soak_client)
endif()
