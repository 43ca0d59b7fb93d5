// The main of every test program: before each test (before its fixture is
// made) the process-wide state is put back as the program found it at start.
// Each test program compiles it with RELAYER_TEST_GLOBALS naming the globals
// of its top layer (os_globals, ..., call_globals), whose chain reaches down
// to the os layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/os/process_state.h"

#ifndef RELAYER_TEST_GLOBALS
#error "RELAYER_TEST_GLOBALS names the top layer's globals (relayer_tests in CMakeLists.txt sets it)"
#endif

namespace {

class ResetBeforeEachTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { reset_process_state(RELAYER_TEST_GLOBALS); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  remember_process_state(RELAYER_TEST_GLOBALS);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
  return RUN_ALL_TESTS();
}
