// The command line of one run: switches ("-" or "/" with a letter and a
// value), "!name" for the configuration file, ".n" for the network index,
// and the instance number from QUOR_INSTANCE; the usage and the version,
// printed before anything is opened.
#pragma once

#include <string>

/// Each argument is handled in a working copy of this many characters.
constexpr int kArgumentCopyChars = 101;
/// The longest phone number kept.
constexpr int kPhoneNumberChars = 39;

/// Instance number and extension from QUOR_INSTANCE.
/// Reads: nothing.
/// Sets: instance_number, instance_ext.
void set_instance_from_environment();
/// First pass: the last "!name" argument names the configuration file.
/// Reads: nothing.
/// Sets: config_path.
void parse_config_argument(int argc, char** argv);
/// Second pass: switches, ".n" and the phone check (exits 255 on a bad phone).
/// Reads: modem_flags, the console, the keyboard, the line.
/// Sets: calling_out, partner_node, phone_number, has_identify_text, identify_text, macro_number, connect_speed,
/// port_speed, modem_flags, hardware_flow, c_switch_value, pickup_requested, call_time, requested_network,
/// dial_attempts, keep_line, instance_override, the console, the line, the idle loop.
void parse_arguments(int argc, char** argv);
/// "CON" in any case, or 12 characters with '-' as the 4th and 8th.
bool phone_number_valid(const char* text);

/// "--help" or "--version" as the only argument asks for the usage or the
/// version; with any other argument beside them, or any other spelling, they
/// are ignored as before (and make the answer side).
enum InfoRequest { INFO_NONE, INFO_HELP, INFO_VERSION };
InfoRequest info_request(int argc, char** argv);
/// Every switch in a line, the line variable, and the warning that any other
/// argument makes the answer side.
std::string usage_text();
/// The day this file was built, YYYY-MM-DD (the compiler's date, which
/// follows SOURCE_DATE_EPOCH when that is set).
std::string build_date();
/// "relayer 37, built YYYY-MM-DD".
std::string version_text();
