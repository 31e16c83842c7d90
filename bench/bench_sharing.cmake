# Many client processes through one link-sharing server to the vdev program (a measuring program).
if(TARGET vdevprocess AND TARGET vdev AND TARGET linkshare)
  add_executable(bench_sharing bench_sharing.cpp)
  target_link_libraries(bench_sharing PRIVATE devlib vdevprocess)
  target_compile_definitions(bench_sharing PRIVATE UPDATER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(bench_sharing vdev linkshare)
endif()
