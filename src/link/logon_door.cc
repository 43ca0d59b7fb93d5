#include "link/logon_door.h"

#include <algorithm>

#include "link/link_strings.h"

namespace {

// Enough of the past bytes for any text the door looks for to straddle two
// pieces: the identification string is the longest.
constexpr size_t kTailKeep = 15;
static_assert(kTailKeep + 1 >= sizeof LINK_UNIX_ANSWER && kTailKeep == kLinkIdentTextLength + 2);

}  // namespace

void logon_start(LogonDoor& d, double now, std::string& reply) {
  const bool unix_login = d.unix_login;
  const double prompt_after = d.prompt_after;
  d = {};
  d.unix_login = unix_login;
  d.prompt_after = prompt_after;
  d.start = now;
  if (d.unix_login) {
    reply += kLogonUnixPrompt;
    d.asked_unix = true;
  }
}

LogonStep logon_take(LogonDoor& d, const char* bytes, size_t n, double now, std::string& reply) {
  if (d.identified) return LOGON_IDENTIFIED;
  const std::string ident = link_ident_string();
  // Piece by piece, so that what is looked at stays small however much came.
  size_t at = 0;
  do {
    const size_t take = std::min(n - at, static_cast<size_t>(64));
    std::string seen = d.tail;
    size_t fresh = seen.size();  // where this piece's bytes begin in `seen`
    seen.append(bytes + at, take);
    at += take;
    if (seen.find(ident) != std::string::npos) {
      d.identified = true;
      d.tail.clear();
      return LOGON_IDENTIFIED;
    }
    if (d.unix_login && !d.unix_answered) {
      const size_t answer = seen.find(LINK_UNIX_ANSWER);
      if (answer != std::string::npos) {
        // What came before the answer was typed at "login:".
        d.unix_answered = true;
        d.nudged = false;
        const size_t cut = answer + sizeof LINK_UNIX_ANSWER - 1;
        seen.erase(0, cut);
        fresh = fresh > cut ? fresh - cut : 0;
      }
    }
    // A nudge or a line end gets the prompt; the nudge's two bytes may be
    // cut apart, so its first byte may be the last one kept from before.
    if (!d.unix_login || d.unix_answered) {
      const size_t from = fresh > 0 ? fresh - 1 : 0;
      if (seen.find(LINK_NUDGE, from) != std::string::npos || seen.find('\r', fresh) != std::string::npos)
        d.nudged = true;
    }
    d.tail = seen.size() > kTailKeep ? seen.substr(seen.size() - kTailKeep) : seen;
  } while (at < n);
  if (d.nudged && now - d.start >= d.prompt_after) {
    reply += kLogonPromptLine;
    ++d.prompts;
    d.nudged = false;
  }
  return LOGON_WAITING;
}
