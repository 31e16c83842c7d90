# Eight devices updated side by side against one after another, with the real program and vdev on TCP/IP in a
# private network namespace (the program makes it; run as root).
if(TARGET vdev)
  add_executable(bench_many bench_many.cpp)
  target_link_libraries(bench_many PRIVATE birdbuilder benchsupport)
  target_compile_definitions(bench_many PRIVATE UPDATER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
                                                UPDATER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(bench_many vdev updater)
endif()
