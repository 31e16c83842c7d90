// Error code texts: the fixed table and the fallback for codes beyond it.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "devlib/common/aError.h"

namespace {

// Walks every code from aErrNone through aErrUnknown. Each code needs a name starting with "aErr"
// and a non-empty description.
TEST(ErrorText, EveryCodeHasItsOwnNameAndDescription) {
  std::set<std::string> names, descriptions;
  for (unsigned int code = aErrNone; code <= aErrUnknown; ++code) {
    std::string name = aError_GetErrorText(code);
    EXPECT_EQ(name.rfind("aErr", 0), 0u) << code;
    EXPECT_FALSE(std::string(aError_GetErrorDescription(code)).empty()) << code;
    names.insert(name);
    descriptions.insert(aError_GetErrorDescription(code));
  }
  // Sets drop duplicates, so a size of aErrUnknown + 1 means no two codes share a name or
  // description. This count takes aErrNone to be 0.
  EXPECT_EQ(names.size(), aErrUnknown + 1u);
  EXPECT_EQ(descriptions.size(), aErrUnknown + 1u);
}

TEST(ErrorText, KnownTexts) {
  EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
  EXPECT_STREQ(aError_GetErrorDescription(aErrNone), "Success, no error");
  EXPECT_STREQ(aError_GetErrorText(aErrOverrun), "aErrOverrun");
  EXPECT_STREQ(aError_GetErrorDescription(aErrOverrun), "Buffer/queue overrun");
  EXPECT_STREQ(aError_GetErrorText(aErrShortCommand), "aErrShortCommand");
  EXPECT_STREQ(aError_GetErrorDescription(aErrShortCommand), "Corvantis command to short");
  EXPECT_STREQ(aError_GetErrorText(aErrUnknown), "aErrUnknown");
  EXPECT_STREQ(aError_GetErrorDescription(aErrUnknown), "Unknown error");
}

// Numbers past the table, UINT_MAX included, fall back to the aErrUnknown name and description.
TEST(ErrorText, CodesBeyondTheTableReadAsUnknown) {
  for (unsigned int code : {35u, 200u, UINT_MAX}) {
    EXPECT_STREQ(aError_GetErrorText(code), "aErrUnknown") << code;
    EXPECT_STREQ(aError_GetErrorDescription(code), "Unknown error") << code;
  }
}

}  // namespace
