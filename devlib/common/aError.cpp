/*
 * Turns an aErr code into its name and its English description by indexing one table with the
 * code's value. Any code above aErrUnknown, including a negative int passed in as unsigned, reads
 * the aErrUnknown entry, so both functions always return text.
 */
#include "devlib/common/aError.h"

#include <iterator>

namespace {

struct ErrorText {
  const char* name;
  const char* description;
};

// The entry read for code i is kErrors[i], so the pairs follow the aErr values in order, with
// aErrUnknown last.
constexpr ErrorText kErrors[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Corvantis command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};
// A code added to aErr without a pair here, or a pair added without a code, stops the build.
static_assert(std::size(kErrors) == aErrUnknown + 1, "one text pair per code");

const ErrorText& Lookup(unsigned int code) {
  // Code 200 is above aErrUnknown, so it reads the last entry and gives "aErrUnknown" and "Unknown
  // error".
  return kErrors[code > aErrUnknown ? static_cast<unsigned int>(aErrUnknown) : code];
}

}  // namespace

// The text is a string literal with static storage: it is never null and must not be freed by the
// caller.
extern "C" const char* aError_GetErrorText(unsigned int code) {
  return Lookup(code).name;
}

extern "C" const char* aError_GetErrorDescription(unsigned int code) {
  return Lookup(code).description;
}
