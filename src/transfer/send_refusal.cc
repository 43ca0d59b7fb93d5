/*
 * Picks one logged reason from the call's temporary name and the journal name, filtering each name
 * first, then marks the send failed.
 */
#include "transfer/send_refusal.h"

#include "netfiles/network_log.h"
#include "state/call_state.h"

std::string shown(const std::string& text) {
  std::string s = text.substr(0, kShownMax);
  // Without the cast, a signed char holding 0x80 would compare as negative and become '?' too.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

void refuse_send(const std::string& unwritten_journal) {
  const std::string path = shown(call.send_path), temp = shown(call.send_temp_path);
  // A held temporary name outranks a journal name: given both, the rename is logged.
  if (call.send_temp_path.empty() && !unwritten_journal.empty())
    network_log_printf("  ! No journal (%s cannot be written); %s not sent\r\n", shown(unwritten_journal).c_str(),
                       path.c_str());
  else if (call.send_temp_path.empty())
    network_log_printf("  ! No free temporary name for %s; packet not sent\r\n", path.c_str());
  else
    network_log_printf("  ! Could not rename %s to %s; packet not sent\r\n", path.c_str(), temp.c_str());
  call.send_failed = 1;
}
