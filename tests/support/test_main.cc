// The main of every test program: before each test (before its fixture is
// made) the process-wide state is put back as the program found it at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_state.h"

namespace {

class ResetBeforeEachTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { reset_process_state(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  remember_process_state();
  testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
  return RUN_ALL_TESTS();
}
