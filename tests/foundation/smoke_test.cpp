/*
 * Checks that PANIC_BUG reports to stderr and exits with status 1.
 */
#include <gtest/gtest.h>

#include "foundation/panic.h"

TEST(PanicDeathTest, FormsEndTheProcessWithStatusOne) {
  EXPECT_EXIT(PANIC_BUG("F(1)", 42), testing::ExitedWithCode(1), "SLAVE PANIC: .* BUG F\\(1\\):[0-9]+ bugNr=42");
}
