# Stream samples from the vdev program through a link's stream path (filter on the input thread, the
# lock-free queue, callbacks on the worker), over TCP loopback.
if(TARGET vdevprocess AND TARGET vdev)
  updater_bench(bench_stream SOURCES bench_stream.cpp LIBS devlib vdevprocess)
  add_dependencies(bench_stream vdev)
endif()
