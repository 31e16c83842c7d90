# LPC recovery of 256 KiB through lpcsim paced at 115200 baud, against the UU line-rate bound.
add_executable(bench_recovery bench_recovery.cpp)
target_link_libraries(bench_recovery PRIVATE updatercore birdbuilder)
target_compile_definitions(bench_recovery PRIVATE UPDATER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
if(TARGET lpcsim)
  add_dependencies(bench_recovery lpcsim)
endif()
