# -D against one working device and many that answer discovery but never serve, with the real program and vdev on
# TCP/IP in a private network namespace (the program makes it; run as root).
if(TARGET vdev)
  add_executable(bench_discover bench_discover.cpp)
  target_link_libraries(bench_discover PRIVATE benchsupport)
  target_compile_definitions(bench_discover PRIVATE UPDATER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(bench_discover vdev updater)
endif()
