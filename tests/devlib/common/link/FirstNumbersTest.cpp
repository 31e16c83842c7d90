#include <gtest/gtest.h>

#include "devlib/common/aLinkRegistry.h"
#include "devlib/common/aPacketFifo.h"

namespace {

// The only test of its program: nothing else in the process has drawn a number yet.
TEST(FirstNumbers, QueuesAndLinksCountFromOne) {
  uint64_t queue = aPacketFifo_Create();
  EXPECT_EQ(queue, 1u);
  EXPECT_EQ(aPacketFifo_Destroy(&queue), aErrNone);
  uint64_t next = aPacketFifo_Create();
  EXPECT_EQ(next, 2u);
  aPacketFifo_Destroy(&next);

  EXPECT_EQ(sCreate(0x1234, 0, USB, nullptr), 1u);
  aLinkEntry* first = sExtractEntry(1);
  ASSERT_NE(first, nullptr);
  sReleaseEntry(&first);
  EXPECT_EQ(sCreate(0x1234, 0, USB, nullptr), 2u);
}

}  // namespace
