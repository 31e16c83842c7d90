# The router scan (-D -r) and a routed -U against a router whose bus is full of plain I2C parts, with the real
# program and vdev on TCP/IP in a private network namespace (the program makes it; run as root).
if(TARGET vdev)
  add_executable(bench_router bench_router.cpp)
  target_link_libraries(bench_router PRIVATE birdbuilder benchsupport)
  target_compile_definitions(bench_router PRIVATE UPDATER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(bench_router vdev updater)
endif()
