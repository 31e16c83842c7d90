# The firmware update over TCP: raw data packets and byte-payload units against the stop-and-wait bound.
if(TARGET vdev)
  add_executable(bench_update bench_update.cpp)
  target_link_libraries(bench_update PRIVATE updatercore birdbuilder benchsupport)
  target_compile_definitions(bench_update PRIVATE UPDATER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(bench_update vdev)
endif()
