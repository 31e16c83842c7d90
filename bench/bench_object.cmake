# The object layer against the virtual device: entity round trips over TCP and emulated USB next to a
# bare socket ping-pong, and byte-payload throughput next to raw acknowledged packets.
if(TARGET usbsim)
  updater_bench(bench_object SOURCES bench_object.cpp LIBS devlib usbsim benchsupport)
  target_compile_definitions(bench_object PRIVATE UPDATER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(TARGET vdev)
    add_dependencies(bench_object vdev)
  endif()
endif()
