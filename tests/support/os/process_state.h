// The process-wide state of the program's modules, put back before every test
// as the test program found it at its start: every global struct and setting
// of the layers the program links, the line, the keyboard, the network log and
// the contacts' lock, the current folder, the environment, the umask, the
// resource limits and the signal dispositions. The tests' main
// (tests/support/test_main.cc) runs it before each test, so that a test
// program passes whether each test has a process of its own or all run in
// one, in any order.
//
// Each layer's globals are kept by the room of its fixtures
// (tests/support/<layer>/<layer>_globals.cc), which names the layer below it:
// a test program puts back the globals of its own layer and, through
// `below`, of every layer under it, and links no layer above.
#pragma once

#include <memory>
#include <tuple>

/// The globals of one layer.
struct LayerGlobals {
  const LayerGlobals* below;  // nullptr for the os layer
  void (*remember)();         // takes them as they are now
  void (*release)();          // lets go of what a test left held in them (lines, locks, logs)
  void (*reset)();            // puts them back as `remember` took them
};
extern const LayerGlobals os_globals, state_globals, netfiles_globals, line_globals, link_globals, transfer_globals,
    call_globals;

/// Takes the state to put back (of `top` and every layer below it, and of
/// the process); once, before the first test.
void remember_process_state(const LayerGlobals& top);
/// Releases what a test left held and puts every state back as
/// remember_process_state found it.
void reset_process_state(const LayerGlobals& top);

/// The values of a layer's globals (a std::tie of them), kept to be put back.
template <class Tie>
class SavedGlobals;
template <class... T>
class SavedGlobals<std::tuple<T&...>> {
 public:
  void take(const std::tuple<T&...>& now) { values_ = std::make_unique<std::tuple<T...>>(now); }
  void put_back(std::tuple<T&...> now) const {
    if (values_) now = *values_;
  }

 private:
  std::unique_ptr<std::tuple<T...>> values_;
};
