// Checks a document of `updater --json` against its schema (docs/json/updater-output.schema.json) with
// tests/support/validate-json (python3-jsonschema, installed by scripts/deps.sh).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/RunProcess.h"

namespace testsupport {

inline const std::string kOutputSchema = UPDATER_SOURCE_DIR "/docs/json/updater-output.schema.json";

// Empty when the document is valid; otherwise the validator's reasons. The test is skipped, saying why,
// when no validator is installed.
#define EXPECT_VALID_UPDATER_JSON(document)                                                                         \
  do {                                                                                                              \
    testsupport::ProcessOptions validateOptions_;                                                                   \
    validateOptions_.input = (document);                                                                            \
    testsupport::ProcessResult validated_ = testsupport::RunProcess(                                                \
        {"/usr/bin/env", "python3", UPDATER_SOURCE_DIR "/tests/support/validate-json", testsupport::kOutputSchema}, \
        validateOptions_);                                                                                          \
    if (validated_.status == 77) GTEST_SKIP() << "no JSON Schema validator: " << validated_.err;                    \
    EXPECT_EQ(validated_.status, 0) << validated_.err << "in the document:\n" << (document);                        \
  } while (0)

}  // namespace testsupport
