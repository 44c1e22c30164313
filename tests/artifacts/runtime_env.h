// A fixture that runs each test with none of the runtime metadata overrides
// set, whatever the environment of the test process holds, and restores the
// environment afterwards.
#pragma once

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace vz {

class RuntimeMetadataTest : public ::testing::Test {
 private:
  testing::ScopedEnv name_{"VELKAR_RUNTIME_IMAGE_NAME", nullptr};
  testing::ScopedEnv url_{"VELKAR_RUNTIME_IMAGE_URL", nullptr};
  testing::ScopedEnv size_{"VELKAR_RUNTIME_IMAGE_SIZE", nullptr};
  testing::ScopedEnv sha_{"VELKAR_RUNTIME_IMAGE_SHA256", nullptr};
  testing::ScopedEnv id_{"VELKAR_RUNTIME_IMAGE_ID", nullptr};
  testing::ScopedEnv disable_{"VELKAR_DISABLE_RUNTIME_CACHE", nullptr};
};

}  // namespace vz
