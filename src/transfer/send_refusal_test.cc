#include "transfer/send_refusal.h"

#include <gtest/gtest.h>

#include "netfiles/network_log.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

namespace {

TEST(SendRefusal, ShowsControlBytesAsQuestionMarksAndCutsLongText) {
  EXPECT_EQ(shown("P1-0-2.001"), "P1-0-2.001");
  EXPECT_EQ(shown(std::string("a\x1b[2Jb\r\n\x7f\x80z", 11)), "a?[2Jb???\x80z");
  EXPECT_EQ(shown(std::string(kShownMax + 5, 'x')), std::string(kShownMax, 'x'));
}

// The network log says why our packet stays unsent, with the names shown
// safely, and the send counts as failed.
TEST(SendRefusal, SaysWhyThePacketIsNotSent) {
  struct {
    const char* what;
    std::string temp;     // the temporary name held; empty: none
    std::string journal;  // the journal that could not be written
    std::string line;     // after the "  ! "
  } cases[] = {
      {"no journal", "", "recovery.001", "No journal (recovery.001 cannot be written); S??.NET not sent"},
      {"no name free", "", "", "No free temporary name for S??.NET; packet not sent"},
      {"rename failed", "P1-0-2.0\x07", "", "Could not rename S??.NET to P1-0-2.0?; packet not sent"},
      {"rename failed, journal written", "P1-0-2.001", "recovery.001",
       "Could not rename S??.NET to P1-0-2.001; packet not sent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    call = {};
    call.network_log_path = dir / "NETL001.LOG";
    call.send_path = "S\x1b\x1b.NET";
    call.send_temp_path = c.temp;
    refuse_send(c.journal);
    network_log_write(nullptr);
    EXPECT_EQ(file_text(call.network_log_path), "  ! " + c.line + "\r\n");
    EXPECT_EQ(call.send_failed, 1);
  }
}

}  // namespace
