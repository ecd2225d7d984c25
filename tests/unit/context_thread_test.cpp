/*
 * Checks that run_context_builder runs its callable on a separate thread with at least 8 MiB of
 * stack. It also checks that an exception thrown by the callable ends the process with code 101
 * and a single output line.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/thread.h"
#include "shell/startup/context_thread.h"

using namespace myrelbrook;

TEST(ContextThread, BuildsOnAThreadWithAtLeastEightMebibytesOfStack) {
  std::size_t stack = 0;
  std::thread::id id;
  shell::run_context_builder([&] {
    stack = platform::current_thread_stack_size();
    id = std::this_thread::get_id();
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(shell::kContextStackSize, 8388608u);
}

TEST(ContextThreadDeathTest, AThrowingBuilderExitsWith101AndOneLine) {
  // The threadsafe style re-executes the test binary for the death test, which suits code that
  // starts its own thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception message's newline must come out as a blank, so the whole report stays on one
  // line.
  EXPECT_EXIT(shell::run_context_builder([] { throw std::runtime_error("bad table\nsecond"); }),
              ::testing::ExitedWithCode(101), "^application context panicked during creation: bad table second\n$");
}
