// What relayer-config's commands share: reading a system folder the way the
// relayer does at start-up (its folder current, the instance from
// QUOR_INSTANCE, the records through the relayer's own loaders), the line a
// COM port names, the markers of CALLOUT.NET as the relayer's parser reads
// them, and the forms in which file text is shown on a UTF-8 terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "call/system_files.h"

/// `dir` as an absolute path ending in '/', symbolic links of the part that
/// exists resolved (the folder itself need not exist yet).
std::string absolute_folder(const std::string& dir);

/// Makes `dir` the current folder and sets the instance from QUOR_INSTANCE,
/// as the host BBS starts the relayer there. False (errno set) when `dir`
/// cannot be entered.
/// Reads: nothing.
/// Sets: instance_number, instance_ext.
bool enter_system(const std::string& dir);

/// Reads CONFIG.DAT of the current folder, the instance's CONFIG.OVR record,
/// and the network table (the default network when NETWORKS.DAT gives
/// none), with the start-up network chosen (QUOR_NET, QUOR_NET.DAT). False
/// when CONFIG.DAT cannot be opened; nothing is then loaded.
/// Reads: instance_number, config_path, config, dos_open_calls, networks.entries, networks.current, the console,
/// the keyboard, the line.
/// Sets: config, dos_open_calls, instance_override, networks, the console, the line, the idle loop.
bool load_system_records();
/// Reads STATUS.DAT of the data folder; false when it cannot be opened.
/// Reads: config, dos_open_calls, the console, the keyboard, the line.
/// Sets: dos_open_calls, status, the console, the line, the idle loop.
bool load_system_status();
/// enter_system and load_system_records of the folder `root` (absolute,
/// ending in '/'); an empty text, or why it cannot be read.
/// Reads: instance_number, config_path, config, dos_open_calls, networks.entries, networks.current, the console,
/// the keyboard, the line.
/// Sets: instance_number, instance_ext, config, dos_open_calls, instance_override, networks, the console, the line,
/// the idle loop.
std::string open_system(const std::string& root);

/// "relayer-config: " and `message` on standard error; returns 1, the exit
/// code of a refusal.
int config_failure(const std::string& message);

/// Code page 437 text for a UTF-8 terminal: bytes 80h-FFh as their
/// characters, the other control bytes as \xNN, so that no file can move
/// the terminal's cursor or change its modes.
std::string shown_text(const std::string& cp437);
/// shown_text in double quotes.
std::string quoted(const std::string& cp437);
/// A password as the relayer shows one: every character a star; "none" when
/// there is none.
std::string masked_password(const std::string& password);
/// Local date and time "YYYY-MM-DD HH:MM:SS" of seconds since 1970; "never"
/// for 0.
std::string local_date(int32_t seconds);
/// "1 byte", "8192 bytes".
std::string bytes_text(long long n);
/// A span of seconds in the largest units that say it: "under a minute",
/// "5 min", "3 h 10 min", "2 days 4 h".
std::string age_text(long long seconds);

/// The line of COM port `port` (1 = COM1): the variable that names it and
/// the line the relayer opens (the variable's value, or the default device).
struct PortLine {
  std::string variable;  // QUOR_COM<port>
  bool set = false;      // the variable is set
  std::string value;     // what the relayer opens
};
PortLine port_line(unsigned port);
/// "QUOR_COM1=tcp:host:23" or "QUOR_COM1 unset: /dev/ttyS0".
std::string port_line_text(const PortLine& line);

/// The speeds a COM port is set to as given (the others set 19200). 115200
/// is held in the configuration's 16 bits as 49664.
const std::vector<uint32_t>& usable_port_speeds();
/// "1200, 2400, ... or 115200".
std::string usable_port_speeds_text();
/// A configured 16-bit speed as bit/s (49664 stands for 115200).
uint32_t configured_speed(uint16_t value);

/// The transfer programs the relayer looks for: the DSZ-type ones in its
/// order of preference, then the bidirectional one.
const std::vector<std::string>& transfer_program_names();
/// "CEXYZ.EXE, FDSZ.EXE and FHSLINK.EXE".
std::string transfer_program_list();
/// Whether a DSZ-type program is found in the current folder or on PATH.
bool dsz_program_found();
/// The host versions that keep the dial prefix, as "410..499".
std::string dial_prefix_hosts_text();
/// The modem profile the relayer reads for the current instance: the data
/// folder's, else the current folder's MODEM.DAT.
/// Reads: instance_number, config.
/// Sets: nothing.
std::string modem_profile_path();

/// CALLOUT.NET markers as the relayer's parser reads them, found by asking
/// the parser itself so that this list can never differ from it.
bool callout_flag_marker(char c);    // sets a flag
bool callout_number_marker(char c);  // takes a number after it
/// (callout_flag_text, the markers of flags, is in call/system_files.h.)
/// Every flag marker, in that order.
std::string callout_flag_markers();

/// The parsed entries of `text` with, for each, the line on which its '@'
/// stands (1 for the first line).
struct LocatedCallout {
  size_t line = 0;
  size_t start = 0, end = 0;  // the entry's bytes in the text
  bool open_quote = false;    // a password without its closing quote
  bool quote_over_lines = false;
};
/// Splits CALLOUT.NET text into its entries as the parser does (an entry
/// runs from its '@' to the next '@' outside a password). Empty when the
/// split does not give back what the parser reads from the whole text.
std::vector<LocatedCallout> locate_callouts(const std::string& text);

/// Whether a name's state allows the relayer's use of it as a folder.
enum FolderState { FOLDER_OK, FOLDER_MISSING, FOLDER_NOT_FOLDER, FOLDER_NOT_WRITABLE };
FolderState folder_state(const std::string& path, bool need_write);
/// A folder field's value that ends in a separator ('/' or '\').
bool ends_in_separator(const std::string& path);
