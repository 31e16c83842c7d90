// Model display names: listed models have fixed names that the prefix-based model check cannot
// confuse; every other number is "Unknown".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devlib/common/aDefs.h"

namespace {

// The listed models are 4, 5 and 13 through 27, seventeen numbers in all.
std::vector<uint32_t> ListedModels() {
  std::vector<uint32_t> models = {4, 5};
  for (uint32_t m = 13; m <= 27; ++m) models.push_back(m);
  return models;
}

// No listed name may begin another listed name, so a check that matches leading text picks exactly
// one model. Names must also be non-empty, at most 12 characters, and the same on a second call.
TEST(ModelName, ListedModelsHaveShortNamesThatAreNoPrefixOfAnother) {
  const std::vector<uint32_t> models = ListedModels();
  for (uint32_t model : models) {
    std::string name = aDefs_GetModelName(model);
    EXPECT_NE(name, "Unknown") << model;
    EXPECT_FALSE(name.empty()) << model;
    EXPECT_LE(name.size(), 12u) << model << " " << name;
    EXPECT_EQ(std::string(aDefs_GetModelName(model)), name) << "the name of a model is fixed";
    for (uint32_t other : models) {
      if (other == model) continue;
      std::string otherName = aDefs_GetModelName(other);
      // rfind(name, 0) == 0 would mean otherName starts with name.
      EXPECT_NE(otherName.rfind(name, 0), 0u) << name << " is a leading part of " << otherName;
    }
  }
}

// The gaps 0–3 and 6–12, the first numbers after 27, and large values all read "Unknown".
TEST(ModelName, UnlistedModelsAreUnknown) {
  std::vector<uint32_t> unlisted = {0, 1, 2, 3, 28, 29, 255, 256, UINT32_MAX};
  for (uint32_t m = 6; m <= 12; ++m) unlisted.push_back(m);
  for (uint32_t model : unlisted) EXPECT_STREQ(aDefs_GetModelName(model), "Unknown") << model;
}

}  // namespace
