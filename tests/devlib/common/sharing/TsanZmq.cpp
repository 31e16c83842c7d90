// ZeroMQ hands sockets and messages between its threads through its own lock-free pipes and
// eventfd signals inside the uninstrumented libzmq, which the thread sanitizer cannot see: its
// reports there are about ZeroMQ's internals. The code under test never shares a socket between
// threads, and its own accesses are still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "race:libzmq.so.5\n"
         // CZMQ hands frames and its interface text between its actors' threads the same way
         // (a beacon sends frames another thread made, reads the interface text while it is
         // configured and answers through ZeroMQ); what CZMQ itself reads and writes is left out.
         "called_from_lib:libczmq.so.4\n";
}
#endif
