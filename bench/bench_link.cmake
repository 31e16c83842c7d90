# The link engine against the vdev program: round trips, one-way packet rate, idle processor time.
updater_bench(bench_link SOURCES bench_link.cpp LIBS devlib benchsupport)
target_compile_definitions(bench_link PRIVATE UPDATER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
if(TARGET vdev)
  add_dependencies(bench_link vdev)
endif()
